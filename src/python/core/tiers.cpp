// Tier, Classification and Router.
#include "objects.hpp"

#include "python/boundary/types.hpp"

#include "base/text.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <new>

namespace sorv::py {
namespace {

PyTypeObject* tier_class = nullptr;
PyTypeObject* classification_class = nullptr;
PyTypeObject* router_class = nullptr;

// The four variant objects, made with the class and shared for the life of
// the process.
std::array<PyObject*, 4> variants{};

core::Tier tier_of(PyObject* obj) { return reinterpret_cast<TierObject*>(obj)->tier; }

// ---------------------------------------------------------------------------
// Tier

constexpr Param kParseParams[] = {{"s"}};
constexpr Signature kTierParse{"parse", "Tier", kParseParams};

std::expected<core::Tier, SorvErrorText> parse_tier(std::string_view s) {
  const std::string folded = core::ascii_upper(s);
  if (auto tier = core::tier_from_label(folded)) return *tier;
  return std::unexpected(SorvErrorText{"invalid tier: " + folded + " (expected FAST|STANDARD|COMPLEX|REVIEW)"});
}

constexpr MethodDef kTierMethods[] = {
    class_method<&parse_tier, kTierParse>(
        "Parse a canonical UPPER-CASE label back into a tier. These are the labels case.toml uses."),
};

PyObject* tier_str(PyObject* self) {
  const std::string_view label = core::tier_label(tier_of(self));
  return PyUnicode_FromStringAndSize(label.data(), static_cast<Py_ssize_t>(label.size()));
}

PyObject* tier_repr(PyObject* self) {
  return PyUnicode_FromFormat("Tier.%s", std::string(config::fmt_tier(tier_of(self))).c_str());
}

PyObject* tier_int(PyObject* self) { return PyLong_FromLong(static_cast<long>(tier_of(self))); }

// Equal to the same variant and to its number; nothing else compares.
PyObject* tier_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  bool equal;
  if (PyObject_TypeCheck(other, tier_class)) {
    equal = tier_of(other) == tier_of(self);
  } else if (PyLong_Check(other)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(other, &overflow);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    equal = overflow == 0 && n == static_cast<long long>(tier_of(self));
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return PyBool_FromLong((op == Py_EQ) == equal);
}

bool build_tier_class() {
  tier_class = TypeBuilder("sorv_agent._sorv_agent.core.Tier", sizeof(TierObject),
                           "The tier label chosen by the router.")
                   .flags(Py_TPFLAGS_DISALLOW_INSTANTIATION)
                   .slot(Py_tp_str, reinterpret_cast<void*>(tier_str))
                   .slot(Py_tp_repr, reinterpret_cast<void*>(tier_repr))
                   .slot(Py_nb_int, reinterpret_cast<void*>(tier_int))
                   .slot(Py_tp_richcompare, reinterpret_cast<void*>(tier_richcompare))
                   .slot(Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented))
                   .methods(kTierMethods)
                   .build();
  if (!tier_class) return false;
  // The variants become class attributes. The class is already immutable to
  // Python code, so they go into its dictionary directly.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    auto* object = alloc_instance<TierObject>(tier_class);
    if (!object) return false;
    object->tier = static_cast<core::Tier>(i);
    variants[i] = reinterpret_cast<PyObject*>(object);
    const std::string name(config::fmt_tier(object->tier));
    if (PyDict_SetItemString(tier_class->tp_dict, name.c_str(), variants[i]) < 0) return false;
  }
  PyType_Modified(tier_class);
  return true;
}

// ---------------------------------------------------------------------------
// Classification

const core::Classification& classification_of(PyObject* self) {
  return reinterpret_cast<ClassificationObject*>(self)->value;
}

PyObject* classification_tier(PyObject* self, void*) {
  return guard([&] { return to_python(classification_of(self).tier).release(); }, nullptr);
}

PyObject* classification_confidence(PyObject* self, void*) {
  return PyFloat_FromDouble(classification_of(self).confidence);
}

PyObject* classification_reasons(PyObject* self, void*) {
  return guard([&] { return list_of(classification_of(self).reasons).release(); }, nullptr);
}

PyGetSetDef kClassificationGetSet[] = {
    {"tier", classification_tier, nullptr, nullptr, nullptr},
    {"confidence", classification_confidence, nullptr, nullptr, nullptr},
    {"reasons", classification_reasons, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* classification_repr(PyObject* self) {
  return guard(
      [&] {
        const core::Classification& c = classification_of(self);
        char confidence[64];
        std::snprintf(confidence, sizeof confidence, "%.2f", c.confidence);
        std::string text = "Classification(tier=" + std::string(config::fmt_tier(c.tier)) + ", confidence=" + confidence +
                            ", reasons=[";
        for (std::size_t i = 0; i < c.reasons.size(); ++i) {
          if (i) text += ", ";
          text += base::debug_quoted(c.reasons[i]);
        }
        text += "])";
        return to_python(std::move(text)).release();
      },
      nullptr);
}

void classification_dealloc(PyObject* obj) { destroy_instance(obj, &ClassificationObject::value); }

// ---------------------------------------------------------------------------
// Router

Ref new_router(core::Router router) {
  auto* self = alloc_instance<RouterObject>(router_class);
  if (!self) return {};
  new (&self->router) core::Router(router);
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

constexpr Signature kRouterNew{"__new__", "Router", {}};
Ref create_router() { return new_router(core::Router{}); }

constexpr Param kOverrideParams[] = {{"tier"}};
constexpr Signature kWithOverride{"with_override", "Router", kOverrideParams};
Ref with_override(Instance<TierClass> tier) { return new_router(core::Router{tier_of(tier.obj)}); }

constexpr Param kPromptParams[] = {{"prompt"}};
constexpr Signature kClassify{"classify", "Router", kPromptParams};
constexpr Signature kClassifyDetailed{"classify_detailed", "Router", kPromptParams};

core::Tier classify(const RouterObject& self, std::string_view prompt) { return core::classify(self.router, prompt); }

core::Classification classify_detailed(const RouterObject& self, std::string_view prompt) {
  return core::classify_prompt(self.router, prompt);
}

constexpr MethodDef kRouterMethods[] = {
    class_method<&with_override, kWithOverride>("Build a router that always returns `tier` (confidence 1.0)."),
    method<&classify, kClassify>("Return just the chosen tier for `prompt`."),
    method<&classify_detailed, kClassifyDetailed>("Return the full classification (tier + confidence + reasons)."),
};

}  // namespace

PyTypeObject* tier_type() noexcept {
  if (!tier_class) guard([] { return build_tier_class(); }, false);
  return tier_class;
}

PyTypeObject* classification_type() noexcept {
  if (!classification_class) {
    classification_class = guard(
        [] {
          return TypeBuilder("sorv_agent._sorv_agent.core.Classification", sizeof(ClassificationObject),
                             "One result of `classify_detailed`.")
              .flags(Py_TPFLAGS_DISALLOW_INSTANTIATION)
              .slot(Py_tp_getset, kClassificationGetSet)
              .slot(Py_tp_repr, reinterpret_cast<void*>(classification_repr))
              .slot(Py_tp_dealloc, reinterpret_cast<void*>(classification_dealloc))
              .build();
        },
        static_cast<PyTypeObject*>(nullptr));
  }
  return classification_class;
}

PyTypeObject* router_type() noexcept {
  if (!router_class) {
    router_class = guard(
        [] {
          return TypeBuilder("sorv_agent._sorv_agent.core.Router", sizeof(RouterObject),
                             "Router()\n--\n\nTier router. Construct with `Router()` or `Router.with_override(tier)`.")
              .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_router, kRouterNew>))
              .methods(kRouterMethods)
              .build();
        },
        static_cast<PyTypeObject*>(nullptr));
  }
  return router_class;
}

Ref ToPython<core::Tier>::convert(core::Tier tier) {
  if (!tier_type()) return {};
  return Ref::borrow(variants[static_cast<std::size_t>(tier)]);
}

Ref ToPython<core::Classification>::convert(core::Classification&& value) {
  PyTypeObject* type = classification_type();
  if (!type) return {};
  auto* self = alloc_instance<ClassificationObject>(type);
  if (!self) return {};
  new (&self->value) core::Classification(std::move(value));
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace sorv::py
