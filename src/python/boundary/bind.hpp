// Bindings declared as rows over plain C++ operations.
//
//   function<&op, kSig>(doc)        a module function
//   method<&op, kSig>(doc)          a method: op's first parameter is the object
//   method<&op>("name", doc)        a method without arguments
//   static_method<&op, kSig>(doc)   a static method
//   class_method<&op, kSig>(doc)    a class method (the class is not passed on)
//   new_object<&op, kSig>           a tp_new slot
//
// A row may name, as a last template argument, the exception class the
// operation's failures are raised as when its result type does not say
// (`Raises<&runtime_error_type>`); a path argument that names no file then
// fails as that class too (args.hpp).
//
// The operation's other parameters are the Python arguments, converted by
// their C++ types (args.hpp); `kSig` names them, and the compiler checks that
// both have the same length. The result goes through `to_python`
// (results.hpp). A method's receiver type picks the borrow it runs under:
// `const T&` the shared borrow, `T&` the exclusive one; `Receiver<T>` says
// how to find the object and its borrow flag (value_class.hpp gives it for
// every class declared there).
#pragma once

#include "args.hpp"
#include "borrow.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "results.hpp"
#include "types.hpp"

#include <string_view>
#include <tuple>
#include <type_traits>

namespace sorv::py {

// For each class whose methods are rows, a specialisation with
//   static constexpr std::string_view kName;  the class name
//   static PyTypeObject* type();              the class, once built
//   static T& of(PyObject* self);             the C++ object of an instance
// and, for a class whose methods may be re-entered, the flag they hold:
//   static BorrowFlag& borrow(PyObject* self);
template <typename T>
struct Receiver;

namespace detail {

template <typename F>
struct Operation;
template <typename R, typename... A>
struct Operation<R (*)(A...)> {
  using Params = std::tuple<A...>;
  using Result = R;
};
template <typename R, typename... A>
struct Operation<R (*)(A...) noexcept> : Operation<R (*)(A...)> {};

template <typename Params>
struct SplitReceiver;
template <typename Self, typename... A>
struct SplitReceiver<std::tuple<Self, A...>> {
  static_assert(std::is_lvalue_reference_v<Self>, "a method's first parameter is its object, by reference");
  using Object = std::remove_cvref_t<Self>;
  static constexpr bool kShared = std::is_const_v<std::remove_reference_t<Self>>;
  using Params = std::tuple<A...>;
};

template <auto Op>
using MethodOf = SplitReceiver<typename Operation<decltype(Op)>::Params>;

// The exception an operation's own failures become, when its result type
// names one (std::expected<T, E> with E mapped); nullptr otherwise. A path
// argument that names no file fails as it, like any path the operation
// could not use.
template <typename R>
struct OwnError : NoOwnError {};
template <typename T, MappedError E>
struct OwnError<std::expected<T, E>> {
  static constexpr bool kNamed = true;
  static PyObject* type() noexcept { return ErrorException<E>::type(); }
};

template <auto Op>
using OwnErrorOf = OwnError<typename Operation<decltype(Op)>::Result>;

// The class a row declares: taken only where the result names none, so the
// two can never disagree.
template <auto Op, typename Own>
concept DeclaredOwnError = std::same_as<Own, OwnErrorOf<Op>> || !OwnErrorOf<Op>::kNamed;

template <typename T>
concept Borrowed = requires(PyObject* self) {
  { Receiver<T>::borrow(self) } -> std::same_as<BorrowFlag&>;
};

// Checks the receiver, takes the borrow its constness asks for, then runs
// `body(object)`. The borrow is taken before the arguments are read.
template <bool kShared, typename T, typename Body>
PyObject* with_receiver(PyObject* self, Body&& body) noexcept {
  if (!check_receiver(self, Receiver<T>::type())) return nullptr;
  if constexpr (Borrowed<T>) {
    using Hold = std::conditional_t<kShared, SharedBorrow, ExclusiveBorrow>;
    Hold hold(Receiver<T>::borrow(self));
    if (!hold) return nullptr;
    return body(Receiver<T>::of(self));
  } else {
    return body(Receiver<T>::of(self));
  }
}

template <auto Op, const Signature& S, typename Own>
  requires DeclaredOwnError<Op, Own>
PyObject* fast_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  using Params = typename Operation<decltype(Op)>::Params;
  return invoke_with<S, Params, Own>(args, nargs, kwnames,
                                     [](auto&... a) { return result_of([&] { return Op(a...); }); });
}

template <auto Op, const Signature& S, typename Own>
  requires DeclaredOwnError<Op, Own>
PyObject* fast_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  using M = MethodOf<Op>;
  return with_receiver<M::kShared, typename M::Object>(self, [&](auto& object) {
    return invoke_with<S, typename M::Params, Own>(
        args, nargs, kwnames, [&](auto&... a) { return result_of([&] { return Op(object, a...); }); });
  });
}

template <auto Op>
PyObject* noargs_method(PyObject* self, PyObject*) noexcept {
  using M = MethodOf<Op>;
  static_assert(std::tuple_size_v<typename M::Params> == 0, "a method without arguments takes only its object");
  PyObject* result = with_receiver<M::kShared, typename M::Object>(
      self, [](auto& object) { return guard([&] { return result_of([&] { return Op(object); }); }, nullptr); });
  // The row's name is not the function's to know: its class's method table
  // has it.
  if (!result && PyErr_ExceptionMatches(PyExc_MemoryError)) {
    using Object = typename M::Object;
    for (const PyMethodDef* def = Receiver<Object>::type()->tp_methods; def && def->ml_name; ++def) {
      if (def->ml_meth == reinterpret_cast<PyCFunction>(&noargs_method<Op>)) {
        name_memory_error(Receiver<Object>::kName, def->ml_name);
        break;
      }
    }
  }
  return result;
}

template <auto Op, const Signature& S, typename Own>
PyObject* new_slot(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return as_fast_call(args, kwargs, [](PyObject* const* stack, Py_ssize_t nargs, PyObject* kwnames) {
    return fast_function<Op, S, Own>(nullptr, stack, nargs, kwnames);
  });
}

}  // namespace detail

// The exception class an operation's failures are raised as, declared in its
// row when its result does not name one: a `Ref` result, or a `Result<T>`
// whose error is decided at run time. `Type` gives the class, as in `Error`.
template <PyObject* (*Type)() noexcept>
struct Raises {
  static constexpr bool kNamed = true;
  static PyObject* type() noexcept { return Type(); }
};

template <auto Op, const Signature& S, typename Own = detail::OwnErrorOf<Op>>
constexpr FunctionDef function(const char* doc_body) {
  return {S, doc_body, &detail::fast_function<Op, S, Own>};
}

template <auto Op, const Signature& S, typename Own = detail::OwnErrorOf<Op>>
constexpr MethodDef method(const char* doc_body) {
  return {S, doc_body, &detail::fast_method<Op, S, Own>, nullptr, 0};
}

template <auto Op>
constexpr MethodDef method(std::string_view name, const char* doc_body) {
  using Object = typename detail::MethodOf<Op>::Object;
  return {Signature{name, Receiver<Object>::kName, {}}, doc_body, nullptr, &detail::noargs_method<Op>, 0};
}

template <auto Op, const Signature& S, typename Own = detail::OwnErrorOf<Op>>
constexpr MethodDef static_method(const char* doc_body) {
  return {S, doc_body, &detail::fast_function<Op, S, Own>, nullptr, METH_STATIC};
}

// A class method whose operation does not need the class: called on the class
// or an instance alike, with "$cls" in its text signature.
template <auto Op, const Signature& S, typename Own = detail::OwnErrorOf<Op>>
constexpr MethodDef class_method(const char* doc_body) {
  return {S, doc_body, &detail::fast_function<Op, S, Own>, nullptr, METH_CLASS};
}

// The tp_new slot of a final class: `op` builds the new object (its result
// converts to the instance), from arguments bound as declared by `S`.
template <auto Op, const Signature& S, typename Own = detail::OwnErrorOf<Op>>
inline constexpr newfunc new_object = &detail::new_slot<Op, S, Own>;

}  // namespace sorv::py
