/*
 * Turns the raw arguments of a Python call into C++ values, and words the errors when that fails.
 * A call first goes through bind_arguments, which sorts positional and keyword values into one
 * slot per declared parameter; a convert overload then handles each filled slot. When a conversion
 * fails, its exception stays pending, and the error helpers replace it with one that names the
 * argument, path_argument_error running before prefix_argument_error. Failure is reported as false
 * with a Python exception set, and the string views and spans handed out point into Python
 * objects, which must outlive them.
 */
#include "args.hpp"

#include <algorithm>
#include <string>

namespace sorv::py {

std::string Signature::display_name() const {
  std::string out;
  if (!owner.empty()) {
    out += owner;
    out += '.';
  }
  out += name;
  out += "()";
  return out;
}

std::string Signature::text_signature() const {
  std::string out(name);
  out += '(';
  bool first = true;
  if (!owner.empty()) {
    out += receiver;
    first = false;
  }
  bool star = false;
  for (const Param& p : params) {
    if (!first) out += ", ";
    first = false;
    // The bare star is written once, before the first keyword-only parameter: a, then keyword-only
    // b with default text None, gives "f(a, *, b=None)" for a function f.
    if (p.keyword_only && !star) {
      out += "*, ";
      star = true;
    }
    out += p.name;
    if (p.default_text) {
      out += '=';
      out += p.default_text;
    }
  }
  out += ')';
  return out;
}

std::string Signature::doc(std::string_view body) const {
  std::string out = text_signature();
  // CPython splits a built-in's doc string at this marker, serving the part before it as
  // __text_signature__ and the rest as __doc__.
  out += "\n--\n\n";
  out += body;
  return out;
}

namespace {

// 'a', 'a' and 'b', 'a', 'b', and 'c'
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) {
      // With three names, i = 1 adds ", " and i = 2 adds ", and "; with two names the comma is
      // dropped, leaving " and ".
      if (n > 2) out += ',';
      out += (i == n - 1) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Returns false in every case, so that the binder can raise and leave in one statement.
bool missing_arguments(const Signature& sig, const std::vector<std::string_view>& names, bool keyword) {
  std::string msg = sig.display_name() + " missing " + std::to_string(names.size()) + " required " +
                    (keyword ? "keyword" : "positional") + (names.size() == 1 ? " argument" : " arguments") + ": " +
                    quoted_list(names);
  raise_type_error(msg);
  return false;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) noexcept {
  try {
    const std::size_t count = sig.params.size();
    // For (a, b=1, *, c) this ends with positional = 2 and required_positional = 1, so three
    // positional values are reported as "takes from 1 to 2 positional arguments but 3 were given".
    std::size_t positional = 0, required_positional = 0;
    for (const Param& p : sig.params) {
      if (p.keyword_only) continue;
      ++positional;
      if (!p.default_text) required_positional = positional;
    }
    // A null slot means "not given" below, both for spotting duplicates and for finding missing
    // arguments, so the slots are cleared before any is filled.
    for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;

    const std::size_t given = static_cast<std::size_t>(nargs);
    if (given > positional) {
      const char* was = given == 1 ? "was" : "were";
      std::string msg = sig.display_name();
      if (required_positional != positional)
        msg += " takes from " + std::to_string(required_positional) + " to " + std::to_string(positional) +
               " positional arguments but " + std::to_string(given) + " " + was + " given";
      else
        msg += " takes " + std::to_string(positional) + " positional arguments but " + std::to_string(given) + " " +
               was + " given";
      raise_type_error(msg);
      return false;
    }
    // Positional parameters come first in declaration order.
    std::size_t pi = 0;
    for (std::size_t i = 0; i < count && pi < given; ++i)
      if (!sig.params[i].keyword_only) out[i] = args[pi++];

    if (kwnames) {
      const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
        // A keyword with no UTF-8 form fails here with the encoding error still pending, not with
        // a TypeError.
        if (!utf8) return false;
        std::string_view kname(utf8, static_cast<std::size_t>(len));
        std::size_t found = count;
        for (std::size_t i = 0; i < count; ++i)
          if (sig.params[i].name == kname) {
            found = i;
            break;
          }
        if (found == count) {
          raise_type_error(sig.display_name() + " got an unexpected keyword argument '" + std::string(kname) + "'");
          return false;
        }
        // The slot may have been filled by position: for f(a), the call f(1, a=2) finds out[0]
        // already set.
        if (out[found]) {
          raise_type_error(sig.display_name() + " got multiple values for argument '" + std::string(kname) + "'");
          return false;
        }
        // In a fast call the keyword values follow the positional ones in args, in the order of
        // kwnames.
        out[found] = args[nargs + k];
      }
    }

    // Missing positional parameters are reported before keyword-only ones, never mixed in one
    // message. The second pass can reuse the vector because it is reached only while that is
    // empty.
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < count; ++i)
      if (!sig.params[i].keyword_only && !sig.params[i].default_text && !out[i]) missing.push_back(sig.params[i].name);
    if (!missing.empty()) return missing_arguments(sig, missing, false);
    for (std::size_t i = 0; i < count; ++i)
      if (sig.params[i].keyword_only && !sig.params[i].default_text && !out[i]) missing.push_back(sig.params[i].name);
    if (!missing.empty()) return missing_arguments(sig, missing, true);
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

namespace {

// An exception taken off the thread state, so that other Python calls can run before it is put
// back or replaced.
struct PendingError {
  Ref type, value, traceback;
};

PendingError fetch_error() noexcept {
  PendingError e;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
  if (exc) {
    e.type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    e.traceback = Ref::steal(PyException_GetTraceback(exc));
    e.value = Ref::steal(exc);
  }
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Before 3.12 the pending value may be null or not yet an exception instance; normalizing makes
  // it one, which the callers rely on when they read its attributes.
  PyErr_NormalizeException(&type, &value, &tb);
  e.type = Ref::steal(type);
  e.value = Ref::steal(value);
  e.traceback = Ref::steal(tb);
#endif
  return e;
}

void restore_error(PendingError& e) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  // The instance carries its own type and traceback here, so putting back the value alone is
  // enough.
  PyErr_SetRaisedException(e.value.release());
#else
  PyErr_Restore(e.type.release(), e.value.release(), e.traceback.release());
#endif
}

// The text of a path argument: a str itself, or the str a path object gives
// through the protocol os.fspath runs (__fspath__ looked up on the type).
// Bytes are refused, in either place: everything below works on text.
Ref fs_path_text(PyObject* obj) noexcept {
  if (PyUnicode_Check(obj)) return Ref::borrow(obj);
  static PyObject* const name = PyUnicode_InternFromString("__fspath__");
  if (!name) return {};
  PyTypeObject* type = Py_TYPE(obj);
  // Searches the type and its bases only, so an attribute set on the instance is not seen. The
  // result is a borrowed reference, and null comes without an exception, so the TypeError is
  // raised here.
  PyObject* found = _PyType_Lookup(type, name);
  if (!found) {
    guard(
        [&] { return raise_type_error("expected str or os.PathLike object, not " + std::string(_PyType_Name(type))); },
        nullptr);
    return {};
  }
  // Does by hand what attribute access would do: a plain function is bound to obj, while an
  // attribute without tp_descr_get is called as it stands.
  const descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
  Ref method = bind ? Ref::steal(bind(found, obj, reinterpret_cast<PyObject*>(type))) : Ref::borrow(found);
  if (!method) return {};
  Ref path = Ref::steal(PyObject_CallNoArgs(method.get()));
  if (!path) return {};
  if (!PyUnicode_Check(path.get())) {
    guard(
        [&] {
          return raise_type_error("expected " + std::string(_PyType_Name(type)) + ".__fspath__() to return str, not " +
                                  _PyType_Name(Py_TYPE(path.get())));
        },
        nullptr);
    return {};
  }
  return path;
}

}  // namespace

bool take_lone_surrogate(LoneSurrogate& out) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PendingError pending = fetch_error();
  Ref text = Ref::steal(PyUnicodeEncodeError_GetObject(pending.value.get()));
  Py_ssize_t start = 0;
  if (!text || !PyUnicode_Check(text.get()) || PyUnicodeEncodeError_GetStart(pending.value.get(), &start) < 0) {
    // The attribute getters may have raised an error of their own; it is dropped so that the
    // original one goes back unchanged.
    PyErr_Clear();
    restore_error(pending);
    return false;
  }
  Ref shown = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
  if (!shown) return false;
  return guard(
      [&] {
        out.shown.assign(PyBytes_AS_STRING(shown.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(shown.get())));
        out.position = start;
        return true;
      },
      false);
}

void path_argument_error(PyObject* type, std::string_view name) noexcept {
  LoneSurrogate lone;
  // On success the encoding error has been consumed, which leaves room for the new one; otherwise
  // whatever is pending stays.
  if (!take_lone_surrogate(lone)) return;
  guard(
      [&] {
        return raise(type, "argument '" + std::string(name) + "': path '" + lone.shown +
                               "' contains a lone surrogate at position " + std::to_string(lone.position));
      },
      nullptr);
}

void prefix_argument_error(std::string_view name) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // Taken off first, because PyObject_Str may run Python code and must not be called with an
  // exception pending.
  PendingError inner = fetch_error();
  Ref text = Ref::steal(PyObject_Str(inner.value.get()));
  if (!text) return;
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%.200s': %U", std::string(name).c_str(), text.get()));
  if (!message) return;
  Ref outer = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!outer) return;
  // PyException_GetCause gives a new reference and PyException_SetCause steals it, so nothing is
  // released here.
  if (PyObject* cause = PyException_GetCause(inner.value.get())) PyException_SetCause(outer.get(), cause);
  PyErr_SetObject(PyExc_TypeError, outer.get());
}

std::string not_an_instance(PyObject* obj, std::string_view expected) {
  return "'" + std::string(_PyType_Name(Py_TYPE(obj))) + "' object is not an instance of '" + std::string(expected) +
         "'";
}

// The view points at the UTF-8 form cached inside the str, so it is valid only while obj lives. A
// str holding a lone surrogate fails with UnicodeEncodeError, which take_lone_surrogate
// recognises.
bool convert(PyObject* obj, std::string_view& out) noexcept {
  if (!PyUnicode_Check(obj)) {
    // None is worded by its value; the general text would name its type, 'NoneType'.
    if (obj == Py_None) {
      raise_type_error("'None' is not an instance of 'str'");
    } else {
      guard([&] { return raise_type_error(not_an_instance(obj, "str")); }, nullptr);
    }
    return false;
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!utf8) return false;
  out = std::string_view(utf8, static_cast<std::size_t>(len));
  return true;
}

bool convert(PyObject* obj, Path& out) noexcept {
  if (!convert(obj, out.text)) return false;
  if (out.text.find('\0') != std::string_view::npos) {
    raise_value_error("embedded null byte");
    return false;
  }
  return true;
}

bool convert(PyObject* obj, FsPath& out) noexcept {
  Ref path = fs_path_text(obj);
  if (!path) return false;
  std::string_view text;
  if (!convert(path.get(), text)) return false;
  return guard(
      [&] {
        // Copied because `path` may hold the only reference to a str made by __fspath__, and the
        // view would dangle once it is released.
        out.text.assign(text);
        return true;
      },
      false);
}

bool convert(PyObject* obj, StrictFsPath& out) noexcept {
  FsPath path;
  if (!convert(obj, path)) return false;
  if (path.text.find('\0') != std::string::npos) {
    raise_value_error("embedded null byte");
    return false;
  }
  out.text = std::move(path.text);
  return true;
}

bool convert(PyObject* obj, Dict& out) noexcept {
  if (!PyDict_Check(obj)) {
    guard([&] { return raise_type_error(not_an_instance(obj, "dict")); }, nullptr);
    return false;
  }
  out.dict = obj;
  return true;
}

// The span covers the object's own buffer without a copy, so obj must outlive it.
bool convert(PyObject* obj, Bytes& out) noexcept {
  if (!PyBytes_Check(obj)) {
    guard([&] { return raise_type_error(not_an_instance(obj, "bytes")); }, nullptr);
    return false;
  }
  out = Bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
              static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  return true;
}

bool convert(PyObject* obj, std::uint64_t& out) noexcept {
  // PyLong_AsUnsignedLongLong accepts only int objects, so anything else goes through __index__
  // first; a float has none and fails with TypeError.
  Ref index = PyLong_Check(obj) ? Ref::borrow(obj) : Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error value is also the valid result 2**64 - 1, so only a pending exception tells them
  // apart. Negative and larger ints raise OverflowError, which prefix_argument_error leaves
  // without the argument's name.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Truthiness is not consulted: 0, 1 and None are refused.
bool convert(PyObject* obj, bool& out) noexcept {
  if (!PyBool_Check(obj)) {
    guard([&] { return raise_type_error(not_an_instance(obj, "bool")); }, nullptr);
    return false;
  }
  out = obj == Py_True;
  return true;
}

bool sequence_items(PyObject* obj, std::vector<Ref>& items) noexcept {
  // A str passes the sequence check below and would otherwise be split into its characters.
  if (PyUnicode_Check(obj)) {
    raise_type_error("Can't extract `str` to `Vec`");
    return false;
  }
  // Sets, dicts and generators can be iterated but fail this check.
  if (!PySequence_Check(obj)) {
    guard([&] { return raise_type_error(not_an_instance(obj, "Sequence")); }, nullptr);
    return false;
  }
  // The length is only a capacity hint; a sequence that cannot report it is
  // still iterated.
  Py_ssize_t hint = PyObject_LengthHint(obj, 0);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  Ref iter = Ref::steal(PyObject_GetIter(obj));
  if (!iter) return false;
  try {
    items.clear();
    // The cap of 65536 entries keeps a wrong or huge length hint from reserving much memory up
    // front; longer sequences still grow the vector as they are read.
    items.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 1 << 16)));
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) items.push_back(std::move(item));
  } catch (...) {
    PyErr_NoMemory();
    return false;
  }
  // PyIter_Next returns null both at the end and on an error, so the pending exception decides;
  // after a failure items may hold the part already read.
  return !PyErr_Occurred();
}

// Instances of subclasses pass. A null receiver is reported as None, giving "'NoneType' object is
// not an instance of ...".
bool check_receiver(PyObject* self, PyTypeObject* type) noexcept {
  if (self && PyObject_TypeCheck(self, type)) return true;
  guard([&] { return raise_type_error(not_an_instance(self ? self : Py_None, _PyType_Name(type))); }, nullptr);
  return false;
}

}  // namespace sorv::py
