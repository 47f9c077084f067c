// Tier, Classification and Router.
#include "classes.hpp"

#include "base/text.hpp"

#include <array>
#include <cstdio>

namespace sorv::py {
namespace {

// Gives Python the tier enum, the router and its detailed result, each described by a ClassDef
// whose slots and methods are free functions in this unnamed namespace. The router methods only
// pass the prompt to the core functions, and their results go back through ToPython. Tiers are
// shared objects: add_variants, the ready hook of the Tier class, fills the variants array, and
// ToPython<core::Tier>::convert hands out its entries, so the class has to exist before a tier is
// converted.
constexpr const char* kModule = "sorv_agent._sorv_agent.core";

// The four variant objects, made with the class and shared for the life of
// the process.
std::array<PyObject*, 4> variants{};

core::Tier tier_of(PyObject* obj) { return value_of<core::Tier>(obj); }

// ---------------------------------------------------------------------------
// Tier

constexpr Param kParseParams[] = {{"s"}};
constexpr Signature kTierParse{"parse", "Tier", kParseParams};

// Folds ASCII case before the lookup, so "fast" and "FAST" give the same tier. Nothing is trimmed
// here, and the error shows the folded text: "bogus" is reported as "invalid tier: BOGUS" followed
// by the accepted labels.
std::expected<core::Tier, SorvErrorText> parse_tier(std::string_view s) {
  const std::string folded = base::ascii_upper(s);
  if (auto tier = core::tier_from_label(folded)) return *tier;
  return std::unexpected(SorvErrorText{"invalid tier: " + folded + " (expected FAST|STANDARD|COMPLEX|REVIEW)"});
}

constexpr MethodDef kTierMethods[] = {
    class_method<&parse_tier, kTierParse>(
        "Parse a canonical UPPER-CASE label back into a tier. These are the labels case.toml uses."),
};

std::string_view tier_str(const core::Tier& tier) { return core::tier_label(tier); }

// Uses the same name that add_variants gives the class attribute, so the repr reads as the
// expression that fetches the variant.
std::string tier_repr(const core::Tier& tier) { return "Tier." + std::string(config::fmt_tier(tier)); }

PyObject* tier_int(PyObject* self) { return PyLong_FromLong(static_cast<long>(tier_of(self))); }

// Equal to the same variant and to its number; nothing else compares.
PyObject* tier_richcompare(PyObject* self, PyObject* other, int op) {
  // Tiers have no order: for < or >= Python tries the other operand and then raises TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  bool equal;
  if (PyObject_TypeCheck(other, class_type<core::Tier>())) {
    equal = tier_of(other) == tier_of(self);
  } else if (PyLong_Check(other)) {
    int overflow = 0;
    // An int too large for long long, such as 2**70, sets overflow and returns -1 without an
    // exception. It then compares unequal instead of raising, which is why overflow is tested
    // before n is trusted.
    const long long n = PyLong_AsLongLongAndOverflow(other, &overflow);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    equal = overflow == 0 && n == static_cast<long long>(tier_of(self));
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  // Turns equality into the answer for either operator: with Py_NE and equal true, false == true
  // gives False.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// The variants become class attributes. The class is already immutable to
// Python code, so they go into its dictionary directly.
bool add_variants(PyTypeObject* type) {
  // The index serves as both the enum value and the array slot, so the enumerators must run from 0
  // to 3 without gaps; convert indexes by the same number.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    auto* object = alloc_instance<Object<core::Tier>>(type);
    if (!object) return false;
    object->value = static_cast<core::Tier>(i);
    // The array keeps the reference from the allocation, and the dictionary below takes one of its
    // own.
    variants[i] = reinterpret_cast<PyObject*>(object);
    const std::string name(config::fmt_tier(static_cast<core::Tier>(i)));
    if (PyDict_SetItemString(type->tp_dict, name.c_str(), variants[i]) < 0) return false;
  }
  // Writing to tp_dict directly bypasses the type's attribute cache, so the cache has to be
  // invalidated here or lookups could miss the new names.
  PyType_Modified(type);
  return true;
}

// ---------------------------------------------------------------------------
// Classification

constexpr PyGetSetDef kClassificationProperties[] = {
    property<&core::Classification::tier>("tier"),
    property<&core::Classification::confidence>("confidence"),
    property<&core::Classification::reasons>("reasons"),
};

std::string classification_repr(const core::Classification& c) {
  char confidence[64];
  // Two decimals are always printed, so 0.9 appears as 0.90.
  std::snprintf(confidence, sizeof confidence, "%.2f", c.confidence);
  std::string text =
      "Classification(tier=" + std::string(config::fmt_tier(c.tier)) + ", confidence=" + confidence + ", reasons=[";
  for (std::size_t i = 0; i < c.reasons.size(); ++i) {
    if (i) text += ", ";
    text += base::debug_quoted(c.reasons[i]);
  }
  text += "])";
  return text;
}

// ---------------------------------------------------------------------------
// Router

constexpr Signature kRouterNew{"__new__", "Router", {}};
core::Router create_router() { return core::Router{}; }

constexpr Param kOverrideParams[] = {{"tier"}};
constexpr Signature kWithOverride{"with_override", "Router", kOverrideParams};
core::Router with_override(InstanceOf<core::Tier> tier) { return core::Router{tier_of(tier.obj)}; }

constexpr Param kPromptParams[] = {{"prompt"}};
constexpr Signature kClassify{"classify", "Router", kPromptParams};
constexpr Signature kClassifyDetailed{"classify_detailed", "Router", kPromptParams};

core::Tier classify(const core::Router& router, std::string_view prompt) { return core::classify(router, prompt); }

core::Classification classify_detailed(const core::Router& router, std::string_view prompt) {
  return core::classify_prompt(router, prompt);
}

constexpr MethodDef kRouterMethods[] = {
    class_method<&with_override, kWithOverride>("Build a router that always returns `tier` (confidence 1.0)."),
    method<&classify, kClassify>("Return just the chosen tier for `prompt`."),
    method<&classify_detailed, kClassifyDetailed>("Return the full classification (tier + confidence + reasons)."),
};

}  // namespace

// Tier defines equality, and the hash slot makes it explicitly unhashable: hash(tier) raises
// TypeError, so a tier cannot be a dict key or a set member.
ClassDef Class<core::Tier>::def() {
  return {.module = kModule,
          .doc = "The tier label chosen by the router.",
          .methods = kTierMethods,
          .slots = {slot(Py_tp_str, text_slot<&tier_str>), slot(Py_tp_repr, text_slot<&tier_repr>),
                    slot(Py_nb_int, tier_int), slot(Py_tp_richcompare, tier_richcompare),
                    slot(Py_tp_hash, PyObject_HashNotImplemented)},
          .ready = add_variants};
}

ClassDef Class<core::Classification>::def() {
  return {.module = kModule,
          .doc = "One result of `classify_detailed`.",
          .properties = kClassificationProperties,
          .slots = {slot(Py_tp_repr, text_slot<&classification_repr>)}};
}

ClassDef Class<core::Router>::def() {
  return {.module = kModule,
          .doc = "Router()\n--\n\nTier router. Construct with `Router()` or `Router.with_override(tier)`.",
          .new_slot = new_object<&create_router, kRouterNew>,
          .methods = kRouterMethods};
}

Ref ToPython<core::Tier>::convert(core::Tier tier) {
  // Asking for the class comes first because its ready hook fills variants; without a class the
  // result is empty and the array is not read.
  if (!class_type<core::Tier>()) return {};
  return Ref::borrow(variants[static_cast<std::size_t>(tier)]);
}

}  // namespace sorv::py
