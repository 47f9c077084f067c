/*
 * Gives readers one interface over three sources: a decoded value, a root table, or a parsed
 * document value, plus a synthetic string for the inside of a date-time. The factories store a
 * pointer to the source, so it must outlive the Node, and the accessors choose their answer by
 * which pointer is set. Readers descend through size(), item() and entry(), and inherit() hands
 * the buffered and secret flags down. walk() serves skip() and buffer(), visiting a whole subtree
 * just for the errors its numbers may raise.
 */
#include "config/engine/node.hpp"

#include "base/expected.hpp"
#include "toml/datetime.hpp"
#include "toml/syntax.hpp"

namespace sorv::config {

Node Node::tree(const toml::Value& value) {
  Node n;
  n.value_ = &value;
  // Rendered up front because string() returns a view and needs text that the Node itself holds.
  if (value.kind == toml::ValueKind::Datetime) n.text_ = toml::to_string(value.datetime);
  return n;
}

Node Node::tree(const toml::Table& root) {
  Node n;
  n.table_ = &root;
  return n;
}

Node Node::text(const toml::DocValue& value) {
  Node n;
  n.doc_ = &value;
  return n;
}

toml::ValueKind Node::kind() const {
  if (value_) return value_->kind;
  if (doc_) return doc_->kind;
  return synthetic_ ? toml::ValueKind::String : toml::ValueKind::Table;
}

// A date-time is reported as String or Table depending on the path, so code switching on shape()
// needs no date-time case; size() and entry() support the table form.
toml::ValueKind Node::shape() const {
  const toml::ValueKind k = kind();
  if (k != toml::ValueKind::Datetime) return k;
  return text_path() ? toml::ValueKind::Table : toml::ValueKind::String;
}

std::optional<toml::Span> Node::span() const {
  if (doc_) return doc_->span;
  if (synthetic_) return span_;
  return std::nullopt;
}

// For a date-time from a value tree and for the synthetic string, the view points into this Node
// and is valid no longer than the Node is.
std::string_view Node::string() const {
  if (value_) {
    return value_->kind == toml::ValueKind::String ? std::string_view(value_->string) : std::string_view(text_);
  }
  if (doc_) return doc_->text;
  return text_;
}

bool Node::boolean() const { return value_ ? value_->boolean : doc_ && doc_->boolean; }

Result<toml::Integer> Node::integer() const {
  if (doc_) {
    return SORV_TRY(doc_->integer());
  }
  const std::int64_t v = value_ ? value_->integer : 0;
  toml::Integer out;
  out.negative = v < 0;
  // Adding one before negating keeps the smallest 64-bit integer from overflowing: its negation
  // does not fit, but -(v + 1) does, and the last 1 is added in 128 bits. For -5 this is 4 + 1 =
  // 5.
  out.magnitude = out.negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  return out;
}

Result<double> Node::floating() const {
  if (doc_) {
    return SORV_TRY(doc_->floating());
  }
  return value_ ? value_->floating : 0.0;
}

std::size_t Node::size() const {
  if (table_) return table_->size();
  if (value_) return value_->kind == toml::ValueKind::Array ? value_->array.size() : value_->table.size();
  if (doc_) {
    // Matches the single entry that entry() makes up for a date-time.
    if (doc_->kind == toml::ValueKind::Datetime) return 1;
    return doc_->kind == toml::ValueKind::Array ? doc_->items.size() : doc_->entries.size();
  }
  return 0;
}

Node Node::as_buffered() const {
  Node n = *this;
  n.buffered_ = true;
  return n;
}

Node Node::as_secret() const {
  Node n = *this;
  n.secret_ = true;
  return n;
}

// Both flags are overwritten with the parent's. A child reached without this step would lose the
// secret flag, and describe() would quote its text.
Node Node::inherit(Node child) const {
  child.buffered_ = buffered_;
  child.secret_ = secret_;
  return child;
}

// The index is not checked: it must be below size(), and the Node must be an array.
Node Node::item(std::size_t index) const {
  if (doc_) return inherit(text(doc_->items[index]));
  return inherit(tree(value_->array[index]));
}

Node::Entry Node::entry(std::size_t index) const {
  if (doc_) {
    if (doc_->kind == toml::ValueKind::Datetime) {
      // The inner node has no document pointer, so kind() reports String and a reader does not
      // meet the date-time again. Its text is owned by the node, and key and value both take the
      // date-time's span, as the key is not written in the document.
      Node inner;
      inner.synthetic_ = true;
      inner.text_ = toml::to_string(doc_->datetime);
      inner.span_ = doc_->span;
      return Entry{kDatetimeKey, doc_->span, inherit(std::move(inner))};
    }
    const toml::DocEntry& e = doc_->entries[index];
    return Entry{e.key, e.key_span, inherit(text(e.value))};
  }
  const toml::Table& table = table_ ? *table_ : value_->table;
  const toml::TableEntry& e = *(table.begin() + static_cast<std::ptrdiff_t>(index));
  return Entry{e.key, std::nullopt, inherit(tree(e.value))};
}

Result<std::string> Node::describe() const {
  if (secret_) {
    // The numbers still convert, so that a literal no width holds fails the
    // same way with or without a secret.
    switch (shape()) {
      case toml::ValueKind::String: return std::string(kSecretString);
      case toml::ValueKind::Boolean: return std::string(kSecretBoolean);
      // The converted number is discarded; the call matters for the error it may return.
      case toml::ValueKind::Integer: SORV_TRY(integer()); return std::string(kSecretInteger);
      case toml::ValueKind::Float: SORV_TRY(floating()); return std::string(kSecretFloat);
      default: break;  // sequence and map already name only the kind
    }
  }
  switch (shape()) {
    case toml::ValueKind::String: return unexpected_string(string());
    case toml::ValueKind::Boolean: return unexpected_bool(boolean());
    case toml::ValueKind::Array: return std::string(kUnexpectedSequence);
    case toml::ValueKind::Table: return std::string(kUnexpectedMap);
    case toml::ValueKind::Integer: return unexpected_integer(SORV_TRY(integer()));
    case toml::ValueKind::Float: return unexpected_float(SORV_TRY(floating()));
    case toml::ValueKind::Datetime: break;  // shape() never gives it
  }
  return std::string(kUnexpectedMap);
}

ReadError Node::enum_kind_error() const {
  if (text_path()) return make_config_error(kWantedStringOrTableMessage);
  return make_invalid_type_error(kUnexpectedUnitVariant, kExpectStringOnly);
}

Result<void> Node::skip() const { return walk(false); }

Result<void> Node::buffer() const { return walk(true); }

// Converts the numbers below this value and stops at the first failure. With refuse_wide set, an
// integer that converts but needs 128 bits is an error as well.
Result<void> Node::walk(bool refuse_wide) const {
  if (!doc_) return {};  // decoded values and the synthetic string cannot fail
  switch (doc_->kind) {
    case toml::ValueKind::Integer: {
      const toml::Integer i = SORV_TRY(integer());
      if (refuse_wide && (i.width == toml::IntegerWidth::I128 || i.width == toml::IntegerWidth::U128)) {
        ReadError e =
            make_invalid_type_error(secret_ ? std::string(kSecretInteger) : unexpected_integer(i), kExpectAnyValue);
        // Set here because the array loop below adds no span of its own.
        e.span = doc_->span;
        return std::unexpected(std::move(e));
      }
      return {};
    }
    case toml::ValueKind::Float: SORV_TRY(floating()); return {};
    case toml::ValueKind::Array:
      // Errors from items pass through unchanged, as array positions have no place in the key
      // path.
      for (const auto& item : doc_->items) SORV_TRY(inherit(text(item)).walk(refuse_wide));
      return {};
    case toml::ValueKind::Table:
      for (const auto& e : doc_->entries) {
        auto r = inherit(text(e.value)).walk(refuse_wide);
        if (!r) {
          // Each table level prepends its key on the way out, so a bad number at b inside a
          // reports `a.b`; the span set deepest down is kept.
          r.error().add_key(e.key);
          r.error().set_span_if_none(e.value.span);
          return r;
        }
      }
      return {};
    default: return {};
  }
}

}  // namespace sorv::config
