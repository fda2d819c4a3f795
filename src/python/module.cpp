// The Python face of the library file: module brenvolquist_nucore with the one
// public function abi_info_py, and _receive_dict, the nucore package's way to
// receive a packet straight into a dict. Built against the limited API, so one file imports in
// every CPython from 3.11 on. The file must also load in hosts without Python,
// so every Python symbol used here is declared weak: a C host that never
// imports the module resolves none of them, and the linker's -z defs makes a
// forgotten declaration fail the build.
#include <Python.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "codec/base64.hpp"
#include "json/json_reader.hpp"
#include "request/decompress_request.hpp"
#include "request/thread_caches.hpp"

#pragma weak PyErr_Occurred
#pragma weak PyErr_SetString
#pragma weak PyExc_ImportError
#pragma weak PyExc_SystemError
#pragma weak PyInterpreterState_Get
#pragma weak PyInterpreterState_GetID
#pragma weak PyModule_Create2
#pragma weak PyCMethod_New
#pragma weak PyCFunction_NewEx
#pragma weak PyObject_GetAttrString
#pragma weak PyObject_SetAttr
#pragma weak PyObject_SetAttrString
#pragma weak PyList_New
#pragma weak PyList_Append
#pragma weak PyUnicode_FromStringAndSize
#pragma weak Py_IncRef
#pragma weak Py_DecRef
#pragma weak _Py_Dealloc
#pragma weak PyTuple_Size
#pragma weak PyTuple_GetItem
#pragma weak PyBytes_AsStringAndSize
#pragma weak PyDict_New
#pragma weak PyDict_SetItem
#pragma weak PyLong_FromLongLong
#pragma weak PyFloat_FromDouble
#pragma weak PyBool_FromLong
#pragma weak PyEval_SaveThread
#pragma weak PyEval_RestoreThread
#pragma weak PyExc_TypeError
#pragma weak PyExc_ValueError
#pragma weak _Py_NoneStruct

namespace {

constexpr char kAbiInfo[] = "brenvolquist_nucore c-api+abi3";
static_assert(sizeof kAbiInfo - 1 == 30);

// Process-wide module record: the first importing interpreter and the module.
constexpr int64_t kNoInterpreter = -1;
std::atomic<int64_t> g_owner_interpreter{kNoInterpreter};
std::atomic<PyObject *> g_module{nullptr};

PyObject *abi_info_py(PyObject *, PyObject *) {
  return PyUnicode_FromStringAndSize(kAbiInfo, sizeof kAbiInfo - 1);
}

PyMethodDef g_abi_info_def = {"abi_info_py", abi_info_py, METH_NOARGS, "abi_info_py()\n--\n\n"};

// ---- _receive_dict(prefix, packet, suffix) ---------------------------------
// Receives one packet: the request is prefix + Base64 of packet + suffix (the
// caller's fixed JSON around "packet_b64"), and the answer's JSON object comes
// back as a dict, without a JSON text on the Python side. None when no context
// could be had. The library's work runs without the GIL.

// Member names and short texts repeat from answer to answer: one str object
// per text, kept for the life of the process (the GIL guards the table).
constexpr size_t kSharedTextBytes = 24;

PyObject *text_object(std::string_view name) {
  static auto *keys = new std::unordered_map<std::string, PyObject *>();
  const std::string key(name);
  if (auto it = keys->find(key); it != keys->end()) {
    Py_IncRef(it->second);
    return it->second;
  }
  PyObject *object = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (object == nullptr) return nullptr;
  if (keys->size() < 4096) {
    Py_IncRef(object);
    keys->emplace(key, object);
  }
  return object;
}

PyObject *number_object(std::string_view text) {
  const char *first = text.data();
  const char *last = first + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    long long integer = 0;
    if (auto [end, ec] = std::from_chars(first, last, integer); ec == std::errc() && end == last)
      return PyLong_FromLongLong(integer);
  }
  double real = 0;
  if (auto [end, ec] = std::from_chars(first, last, real); ec == std::errc() && end == last)
    return PyFloat_FromDouble(real);
  PyErr_SetString(PyExc_ValueError, "the library answered a number Python cannot hold");
  return nullptr;
}

PyObject *object_of(nucore::JsonReader &in, std::string &scratch, int depth);

PyObject *value_of(nucore::JsonReader &in, std::string &scratch, int depth) {
  switch (in.peek()) {
    case nucore::JsonKind::kObject:
      return object_of(in, scratch, depth + 1);
    case nucore::JsonKind::kString: {
      const auto text = in.read_string(scratch);
      if (!text) break;
      // Short texts (ids, states, units) repeat like the names do.
      if (text->size() <= kSharedTextBytes) return text_object(*text);
      return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
    }
    case nucore::JsonKind::kNumber: {
      const auto text = in.read_number();
      if (!text) break;
      return number_object(*text);
    }
    case nucore::JsonKind::kTrue:
    case nucore::JsonKind::kFalse: {
      const bool truth = in.peek() == nucore::JsonKind::kTrue;
      if (!in.skip_value()) break;
      return PyBool_FromLong(truth ? 1 : 0);
    }
    case nucore::JsonKind::kNull:
      if (!in.read_null()) break;
      Py_IncRef(Py_None);
      return Py_None;
    default:
      break;
  }
  PyErr_SetString(PyExc_ValueError, "the library answered a value outside its answer's form");
  return nullptr;
}

// A JSON object as a dict; arrays do not occur in answers and are refused.
PyObject *object_of(nucore::JsonReader &in, std::string &scratch, int depth) {
  if (depth > 8 || !in.begin_object()) {
    PyErr_SetString(PyExc_ValueError, "the library answered something other than an object");
    return nullptr;
  }
  PyObject *dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (;;) {
    const nucore::JsonStep step = in.next_member();
    if (step == nucore::JsonStep::kEnd) return dict;
    PyObject *key = step == nucore::JsonStep::kItem ? text_object(in.member_name()) : nullptr;
    PyObject *value = key != nullptr ? value_of(in, scratch, depth) : nullptr;
    const bool stored = value != nullptr && PyDict_SetItem(dict, key, value) == 0;
    if (key != nullptr) Py_DecRef(key);
    if (value != nullptr) Py_DecRef(value);
    if (!stored) {
      if (PyErr_Occurred() == nullptr)
        PyErr_SetString(PyExc_ValueError, "the library answered a malformed object");
      Py_DecRef(dict);
      return nullptr;
    }
  }
}

bool bytes_argument(PyObject *args, Py_ssize_t index, std::string_view &out) {
  char *data = nullptr;
  Py_ssize_t size = 0;
  PyObject *item = PyTuple_GetItem(args, index);
  if (item == nullptr || PyBytes_AsStringAndSize(item, &data, &size) != 0) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

PyObject *receive_dict(PyObject *, PyObject *args) {
  if (PyTuple_Size(args) != 3) {
    PyErr_SetString(PyExc_TypeError, "_receive_dict(prefix, packet, suffix) takes three bytes");
    return nullptr;
  }
  std::string_view prefix, packet, suffix;
  if (!bytes_argument(args, 0, prefix) || !bytes_argument(args, 1, packet) ||
      !bytes_argument(args, 2, suffix))
    return nullptr;
  // The thread's buffers are reused; the answer is taken out of its slot
  // while Python objects are made from it, since making them may run Python
  // code (a finalizer) that receives on this thread too.
  nucore::ThreadCache<nucore::PythonReceiveCache> held;
  nucore::PythonReceiveCache &cache = held.get();
  std::string &request = cache.request;
  std::string answer;
  answer.swap(cache.kept_answer);
  request.assign(prefix);
  nucore::base64_std_append({reinterpret_cast<const uint8_t *>(packet.data()), packet.size()},
                            request);
  request.append(suffix);
  PyThreadState *released = PyEval_SaveThread();
  cache.receive.context = nucore::thread_context_cache();
  nucore::Answer out{answer, {}};
  const bool answered = nucore::run_decompress_request_into(request, out, cache.receive);
  PyEval_RestoreThread(released);
  PyObject *result = Py_None;
  if (answered) {
    nucore::JsonReader in(answer);
    std::string scratch;
    result = object_of(in, scratch, 0);
  } else {
    Py_IncRef(Py_None);
  }
  // Buffers of an unusually large packet are not kept for the thread's life.
  constexpr size_t kKeptBytes = size_t{1} << 20;
  if (answer.capacity() <= kKeptBytes) answer.swap(cache.kept_answer);
  if (request.capacity() > kKeptBytes) std::string().swap(request);
  return result;
}

PyMethodDef g_receive_dict_def = {"_receive_dict", receive_dict, METH_VARARGS,
                                  "_receive_dict(prefix, packet, suffix)\n--\n\n"};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "brenvolquist_nucore",  // m_name
    "",                     // m_doc
    0,                      // m_size
    nullptr,                // m_methods
    nullptr,                // m_slots
    nullptr,                // m_traverse
    nullptr,                // m_clear
    nullptr,                // m_free
};

// Adds the function to the module and its name to __all__.
bool add_abi_info(PyObject *module) {
  PyObject *func = PyCFunction_NewEx(&g_abi_info_def, module, nullptr);
  if (func == nullptr) return false;
  PyObject *name = PyObject_GetAttrString(func, "__name__");
  if (name == nullptr) {
    Py_DecRef(func);
    return false;
  }
  bool ok = false;
  PyObject *all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all != nullptr && PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_DecRef(all);
      all = nullptr;
    }
  }
  if (all != nullptr) {
    ok = PyList_Append(all, name) == 0 && PyObject_SetAttr(module, name, func) == 0;
    Py_DecRef(all);
  }
  Py_DecRef(name);
  Py_DecRef(func);
  return ok;
}

// Adds _receive_dict to the module, outside __all__.
bool add_receive_dict(PyObject *module) {
  PyObject *func = PyCFunction_NewEx(&g_receive_dict_def, module, nullptr);
  if (func == nullptr) return false;
  const bool ok = PyObject_SetAttrString(module, "_receive_dict", func) == 0;
  Py_DecRef(func);
  return ok;
}

}  // namespace

#pragma weak PyErr_Clear

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_brenvolquist_nucore() {
  PyInterpreterState *interp = PyInterpreterState_Get();
  const int64_t id = interp != nullptr ? PyInterpreterState_GetID(interp) : -1;
  if (id < 0) {
    if (PyErr_Occurred() == nullptr)
      PyErr_SetString(PyExc_SystemError, "an exception was expected but none was set");
    return nullptr;
  }
  int64_t expected = kNoInterpreter;
  if (!g_owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "module brenvolquist_nucore does not support loading in subinterpreters");
    return nullptr;
  }
  if (PyObject *existing = g_module.load()) {
    Py_IncRef(existing);
    return existing;
  }
  PyObject *module = PyModule_Create2(&g_module_def, PYTHON_ABI_VERSION);
  if (module == nullptr) return nullptr;
  if (!add_abi_info(module) || !add_receive_dict(module)) {
    Py_DecRef(module);
    return nullptr;
  }
  // The record keeps one reference for the life of the process.
  PyObject *expected_module = nullptr;
  if (!g_module.compare_exchange_strong(expected_module, module)) {
    Py_DecRef(module);
    module = expected_module;
  }
  Py_IncRef(module);
  return module;
}
