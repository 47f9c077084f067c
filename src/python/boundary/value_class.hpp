// Classes whose instances hold one C++ value, declared once.
//
// A class is declared by specialising `Class<T>` for its value type T:
//
//   template <>
//   struct Class<eval::EvalResult> {
//     static constexpr std::string_view kName = "EvalResult";  // __name__, and the owner in method texts
//     static ClassDef def();  // the rest; read once, when the class is first needed
//   };
//
// with, when methods may re-enter the object, `static constexpr bool
// kBorrowed = true;` (its methods and properties then hold the borrow flag,
// bind.hpp). Its attributes are rows, like its methods:
//
//   property<&T::member>("name", doc)   a data member, shown by to_python
//   property<&get>("name", doc)         get(const T&) (a function or a lambda), shown by to_python
//   text_slot<&show>                    a tp_repr or tp_str slot: show(const T&), shown by to_python
//
// From the declaration follow the instance (`Object<T>`: the value, and the
// flag when borrowed), its deallocation, the type object with its getset
// table, `Receiver<T>` (so methods take `const T&` or `T&`; a method that
// hands back its own object, as builders do, takes `Object<T>&`) and
// `ToPython<T>`, which moves a value into a new instance. The model is
// CPython's PyMemberDef and Argument Clinic's getters: one row per attribute,
// no hand-written getter, deallocation or object struct.
#pragma once

#include "bind.hpp"
#include "borrow.hpp"
#include "module.hpp"
#include "results.hpp"
#include "types.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorv::py {

template <typename T>
struct Class;

template <typename T>
concept Declared = requires {
  { Class<T>::kName } -> std::convertible_to<std::string_view>;
};

// Everything about a class but its name and value type.
struct ClassDef {
  // The module the class belongs to ("sorv_agent._sorv_agent.eval").
  const char* module = nullptr;
  // The type's name is "module.Name" (as repr and error texts show it), or,
  // when set, only "Name".
  bool bare_name = false;
  std::string doc = {};
  // The constructor (bind.hpp's new_object); without one, Python cannot make
  // instances and only the module hands them out.
  newfunc new_slot = nullptr;
  std::span<const PyGetSetDef> properties = {};
  std::span<const MethodDef> methods = {};
  // Any other slots (tp_repr, tp_str, tp_hash, tp_richcompare, GC ...), and
  // flags such as Py_TPFLAGS_HAVE_GC.
  std::vector<PyType_Slot> slots = {};
  unsigned long flags = 0;
  // Completes the class once it exists (class attributes); false with an
  // exception set.
  bool (*ready)(PyTypeObject*) = nullptr;
};

template <typename Fn>
PyType_Slot slot(int id, Fn* fn) noexcept {
  return {id, reinterpret_cast<void*>(fn)};
}

namespace detail {

template <typename T>
inline constexpr bool kBorrowed = false;
template <typename T>
  requires requires { Class<T>::kBorrowed; }
inline constexpr bool kBorrowed<T> = Class<T>::kBorrowed;

struct NoBorrow {};

}  // namespace detail

// An instance of T's class.
template <typename T>
struct Object {
  PyObject_HEAD T value;
  [[no_unique_address]] std::conditional_t<detail::kBorrowed<T>, BorrowFlag, detail::NoBorrow> borrow;

  // A new reference to this instance.
  Ref ref() const noexcept { return Ref::borrow(reinterpret_cast<PyObject*>(const_cast<Object*>(this))); }
};

namespace detail {

template <typename T>
Object<T>* object_of(PyObject* self) noexcept {
  return reinterpret_cast<Object<T>*>(self);
}

template <typename T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  std::destroy_at(object_of<T>(self));
  type->tp_free(self);
  Py_DECREF(type);
}

// Builds the type of a class declared as `name` and `def`, whose instances
// are `size` bytes and go through `dealloc`.
PyTypeObject* build_class(std::string_view name, const ClassDef& def, std::size_t size, destructor dealloc) noexcept;

}  // namespace detail

// The class of T, built on first use; nullptr with an exception set when it
// cannot be made.
template <Declared T>
PyTypeObject* class_type() noexcept {
  static PyTypeObject* built = nullptr;
  if (!built) {
    built = guard(
        [] { return detail::build_class(Class<T>::kName, Class<T>::def(), sizeof(Object<T>), &detail::dealloc<T>); },
        static_cast<PyTypeObject*>(nullptr));
  }
  return built;
}

template <Declared T>
struct Receiver<T> {
  static constexpr std::string_view kName = Class<T>::kName;
  static PyTypeObject* type() noexcept { return class_type<T>(); }
  static T& of(PyObject* self) noexcept { return detail::object_of<T>(self)->value; }
  static BorrowFlag& borrow(PyObject* self) noexcept
    requires detail::kBorrowed<T>
  {
    return detail::object_of<T>(self)->borrow;
  }
};

template <Declared T>
struct Receiver<Object<T>> : Receiver<T> {
  static Object<T>& of(PyObject* self) noexcept { return *detail::object_of<T>(self); }
};

// The value inside an instance of T's class.
template <Declared T>
T& value_of(PyObject* self) noexcept {
  return Receiver<T>::of(self);
}

// An argument that must be an instance of T's class; borrowed for the call.
template <Declared T>
using InstanceOf = Instance<Receiver<T>>;

// A new instance holding `value`.
template <Declared T>
Ref new_instance(T value) {
  PyTypeObject* type = class_type<T>();
  if (!type) return {};
  auto* self = alloc_instance<Object<T>>(type);
  if (!self) return {};
  try {
    std::construct_at(&self->value, std::move(value));
  } catch (...) {
    type->tp_free(self);
    Py_DECREF(type);
    throw;
  }
  std::construct_at(&self->borrow);
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

template <Declared T>
struct ToPython<T> {
  static Ref convert(T value) { return new_instance(std::move(value)); }
};

namespace detail {

// The value type a property or text slot reads: the class of a data member,
// or the parameter of a function or lambda.
template <typename F>
struct ReadOf;
template <typename R, typename T>
struct ReadOf<R T::*> {
  using Object = T;
};
template <typename R, typename T>
struct ReadOf<R (*)(const T&)> {
  using Object = T;
};
template <typename R, typename T>
struct ReadOf<R (*)(const T&) noexcept> : ReadOf<R (*)(const T&)> {};
template <typename R, typename L, typename T>
struct ReadOf<R (L::*)(const T&) const> {
  using Object = T;
};
template <typename L>
  requires requires { &L::operator(); }
struct ReadOf<L> : ReadOf<decltype(&L::operator())> {};

template <auto Read>
using ReadObject = typename ReadOf<std::remove_cv_t<decltype(Read)>>::Object;

template <auto Read>
decltype(auto) read(const ReadObject<Read>& value) {
  if constexpr (std::is_member_object_pointer_v<decltype(Read)>) {
    return (value.*Read);
  } else {
    return Read(value);
  }
}

// Reads under the shared borrow, like a method that only reads.
template <auto Read>
PyObject* shown(PyObject* self) noexcept {
  return with_receiver<true, ReadObject<Read>>(self, [](const ReadObject<Read>& value) {
    return guard([&] { return result_of([&]() -> decltype(auto) { return read<Read>(value); }); },
                 static_cast<PyObject*>(nullptr));
  });
}

template <auto Read>
PyObject* property_get(PyObject* self, void*) noexcept {
  return shown<Read>(self);
}

}  // namespace detail

// A read-only attribute.
template <auto Read>
constexpr PyGetSetDef property(const char* name, const char* doc = nullptr) {
  return {name, &detail::property_get<Read>, nullptr, doc, nullptr};
}

// Adds the classes of T... to `module` under their names, in this order.
template <Declared... T>
bool add_classes(PyObject* module) noexcept {
  auto add = [module](PyTypeObject* type, std::string_view name) {
    return type &&
           guard([&] { return add_object(module, std::string(name).c_str(), reinterpret_cast<PyObject*>(type)); },
                 false);
  };
  return (add(class_type<T>(), Class<T>::kName) && ...);
}

// A tp_repr or tp_str slot.
template <auto Show>
inline constexpr reprfunc text_slot = &detail::shown<Show>;

}  // namespace sorv::py
