# bash completion of nucore
_nucore() {
  local cur prev words cword
  _init_completion || return
  local commands="demo facts send receive inspect simulate cluster-config"
  if ((cword == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return
  fi
  case "$prev" in
  --vocab | --csv)
    _filedir json
    [[ $prev == --csv ]] && _filedir csv
    return
    ;;
  --registry-root)
    _filedir -d
    return
    ;;
  --strategy)
    mapfile -t COMPREPLY < <(compgen -W "auto full" -- "$cur")
    return
    ;;
  --format)
    mapfile -t COMPREPLY < <(compgen -W "json facts" -- "$cur")
    return
    ;;
  --input-format | --output-format)
    mapfile -t COMPREPLY < <(compgen -W "base64 hex binary" -- "$cur")
    return
    ;;
  --cafile | --password-file)
    _filedir
    return
    ;;
  --ctx-id | --batch | --nodes | --facts | --seed | --max-line | --mqtt | --topic | --client-id | --qos | --username | --in-flight | --ack-timeout | --idle-exit | --keepalive | \
    --refresh-packets | --refresh-seconds | --loss | --burst | --reorder | --duplicate | --join-at | \
    --restart-at | --channel-seed | --nats | --subject | --sender-id | --partition | --prefix | --stream | \
    --partitions | --replicas | --ack-wait | --dup-window | --print | --create)
    return
    ;;
  esac
  local options="--help --version"
  local nats="--nats --prefix --stream --partitions --replicas --ack-wait --dup-window"
  local broker="--mqtt --topic --client-id --qos --username --password-file --cafile --in-flight --ack-timeout --idle-exit --keepalive"
  case "${words[1]}" in
  demo) options+=" --csv --nodes --facts --seed --batch" ;;
  facts) options+=" --csv --nodes --facts --seed" ;;
  send) options+=" --vocab --ctx-id --registry-root --strategy --batch --strict --print-vocab --max-line --output-format --refresh-packets --refresh-seconds --no-refresh $broker --nats --subject --sender-id" ;;
  receive) options+=" --format --vocab --ctx-id --registry-root --strict --input-format --max-line $broker $nats --partition" ;;
  inspect) options+=" --hex --base64 --json --max-line" ;;
  simulate) options+=" --csv --nodes --facts --seed --refresh-packets --refresh-seconds --no-refresh --loss --burst --reorder --duplicate --join-at --restart-at --channel-seed --markdown" ;;
  cluster-config) options+=" --print --create --prefix --stream --partitions --replicas --ack-wait --dup-window" ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  else
    _filedir
  fi
}
complete -F _nucore nucore
