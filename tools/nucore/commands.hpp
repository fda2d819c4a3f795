// The commands of the nucore tool. Each takes the arguments after its name
// and returns the process exit code.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cli.hpp"
#include "fact_source.hpp"
#include "vocabulary.hpp"

namespace nucore::tool {

int run_demo(std::span<char *const> args);
int run_facts(std::span<char *const> args);
int run_send(std::span<char *const> args);
int run_receive(std::span<char *const> args);
int run_inspect(std::span<char *const> args);
int run_simulate(std::span<char *const> args);
int run_cluster_config(std::span<char *const> args);

// The options that choose the demo's facts, shared by demo and facts.
inline constexpr OptionDef kSourceOptions[] = {
    {"--csv", true}, {"--nodes", true}, {"--facts", true}, {"--seed", true}};

inline constexpr const char *kSourceHelp =
    "  --csv PATH     readings of a room-climate CSV file (header\n"
    "                 measurement,EID,AbsT,RelT,NID,Temp,RelH,L1,L2,Occ,Act,Door,Win)\n"
    "                 instead of the simulated fleet\n"
    "  --nodes N      simulated nodes (default 16)\n"
    "  --facts N      simulated readings in all (default 200000)\n"
    "  --seed N       seed of the simulation (default 1)\n";

// The fact source the options name; nullptr with a reason in error.
[[nodiscard]] std::unique_ptr<FactSource> source_from_options(const Options &options,
                                                              std::string &error);

// The vocabulary of --vocab, or the built-in one; nullopt with a reason in
// error when the file cannot be used.
[[nodiscard]] std::optional<Vocabulary> vocabulary_from_options(const Options &options,
                                                                std::string &error);

}  // namespace nucore::tool
