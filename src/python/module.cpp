// The Python face of the library file: module brenvolquist_nucore with the one
// function abi_info_py. Built against the limited API, so one file imports in
// every CPython from 3.11 on. The file must also load in hosts without Python,
// so every Python symbol used here is declared weak: a C host that never
// imports the module resolves none of them, and the linker's -z defs makes a
// forgotten declaration fail the build.
#include <Python.h>

#include <atomic>
#include <cstdint>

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
  if (!add_abi_info(module)) {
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
