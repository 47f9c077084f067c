/*
 * Builds a tree of nodes from syntax lines, then turns the tree into nested document values. A
 * header line selects the current table, and a key/value line has its value converted and then
 * inserted below that table, so lines must arrive in text order. A node's type, its defined flag
 * and its section number together decide whether a later line may still enter or extend it. Inline
 * tables go through the same insertion code on a scratch node of their own. Finishing moves the
 * values out of the tree, so it has to be the last call.
 */
#include "toml/builder.hpp"

#include <map>

#include "base/expected.hpp"

namespace sorv::toml::detail {

// A table being filled, an array of tables, or a finished value. Values (inline
// tables and static arrays included) are closed: nothing may extend them.
struct BuildNode {
  enum class Type : std::uint8_t { Table, ArrayOfTables, Value };
  Type type = Type::Table;
  // Tables: defined by their own [header] (or an element of an array of tables).
  bool defined = false;
  // Tables: the section whose dotted keys made or went through it, -1 for none.
  // Such a table may take more dotted keys in that section only, and no header.
  int dotted_section = -1;
  // For a table first made by a longer header, this and `span` are replaced once the table gets
  // its own header.
  Span key_span;
  Span span;
  // Iteration follows the byte order of the keys, so to_document emits entries already sorted,
  // which the binary search in DocValue::find depends on.
  std::map<std::string, std::unique_ptr<BuildNode>, std::less<>> children;
  // Filled for ArrayOfTables only, and never empty there: add_header appends an element in the
  // same call that makes the list. Owning pointers keep `current_` valid when the vector grows.
  std::vector<std::unique_ptr<BuildNode>> elements;
  DocValue value;
};

namespace {

using Node = BuildNode;
using Path = std::vector<std::string>;

std::string join(const Path& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

std::string where(const Path& path) { return path.empty() ? "document root" : "table `" + join(path) + "`"; }

// Meant for closed nodes: a Value node of kind Table can only be an inline table, because tables
// made by headers or dotted keys have the node type Table.
std::string_view type_name(const Node& node) {
  if (node.type == Node::Type::ArrayOfTables) return "array of tables";
  if (node.value.kind == ValueKind::Table) return "inline table";
  return kind_name(node.value.kind);
}

std::unexpected<Error> fail(ErrorKind kind, std::string message, Span span) {
  return std::unexpected(Error{kind, std::move(message), span});
}

// The key must not be in `parent` yet. For a present key emplace would keep the old child and the
// returned pointer would dangle, so callers look the key up first.
Node* make_child(Node& parent, const std::string& key, Node::Type type, Span key_span, Span span) {
  auto node = std::make_unique<Node>();
  node->type = type;
  node->key_span = key_span;
  node->span = span;
  Node* raw = node.get();
  parent.children.emplace(key, std::move(node));
  return raw;
}

// `base` followed by the texts of the first `count` parts of `key`.
std::string path_text(const Path& base, const SyntaxKey& key, std::size_t count) {
  Path path = base;
  for (std::size_t i = 0; i < count; ++i) path.push_back(key.parts[i].text);
  return join(path);
}

// Puts `value` under `key` in `table` (whose path is `base`) for a key/value
// statement of section `section`. The leading parts make tables or go through
// tables made the same way in the same section.
std::expected<void, Error> insert_value(Node& table, const SyntaxKey& key, DocValue value, const Path& base,
                                        int section) {
  Node* node = &table;
  // The key needs at least one part, as the subtraction would wrap around on an empty one.
  const std::size_t last = key.parts.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    const SyntaxKeyPart& part = key.parts[i];
    auto it = node->children.find(part.text);
    if (it == node->children.end()) {
      node = make_child(*node, part.text, Node::Type::Table, part.span, part.span);
      // Marking the new table with the section lets `a.b = 1` and `a.c = 2` share `a` within one
      // section, while a later `[a]` is refused.
      node->dotted_section = section;
      continue;
    }
    Node& child = *it->second;
    if (child.type == Node::Type::Value) {
      return fail(ErrorKind::NotATable,
                  "dotted key `" + path_text(base, key, i + 1) + "` attempted to extend non-table type (" +
                      std::string(type_name(child)) + ")",
                  part.span);
    }
    if (child.type == Node::Type::ArrayOfTables) {
      return fail(ErrorKind::TableRedefined,
                  "cannot extend array of tables `" + path_text(base, key, i + 1) + "` with a dotted key", part.span);
    }
    if (child.defined) {
      return fail(
          ErrorKind::TableRedefined,
          "cannot extend table `" + path_text(base, key, i + 1) + "` with a dotted key: it has a header of its own",
          part.span);
    }
    if (child.dotted_section != -1 && child.dotted_section != section) {
      return fail(ErrorKind::TableRedefined,
                  "cannot extend table `" + path_text(base, key, i + 1) +
                      "` with a dotted key: it was defined under another header",
                  part.span);
    }
    // Also claims a table that a longer header made on its way. After `[a.b.c]`, the line `b.d =
    // 1` under `[a]` (section 2) changes the mark of `b` from -1 to 2, so a later `[a.b]` is
    // refused.
    child.dotted_section = section;
    node = &child;
  }
  const SyntaxKeyPart& part = key.parts[last];
  // Any existing child counts, tables included: after `a.b = 1`, the line `a = 2` is a duplicate
  // of `a`.
  if (node->children.contains(part.text)) {
    const std::string parent =
        last == 0 && base.empty() ? "document root" : "table `" + path_text(base, key, last) + "`";
    return fail(ErrorKind::DuplicateKey, "duplicate key `" + part.text + "` in " + parent, part.span);
  }
  Node* leaf = make_child(*node, part.text, Node::Type::Value, part.span, value.span);
  leaf->value = std::move(value);
  return {};
}

// Recursive and destructive: finished values are moved out of their nodes, so a node can be
// converted only once.
DocValue to_document(Node& node) {
  // Returns before the span is set below, because a finished value already carries its own.
  if (node.type == Node::Type::Value) return std::move(node.value);
  DocValue out;
  out.span = node.span;
  if (node.type == Node::Type::ArrayOfTables) {
    out.kind = ValueKind::Array;
    out.items.reserve(node.elements.size());
    for (auto& element : node.elements) out.items.push_back(to_document(*element));
    return out;
  }
  out.kind = ValueKind::Table;
  out.entries.reserve(node.children.size());
  for (auto& [key, child] : node.children) out.entries.push_back({key, child->key_span, to_document(*child)});
  return out;
}

// `path` is the key path of the value, for messages; it is used as a stack and
// comes back as it was given.
std::expected<DocValue, Error> convert(const SyntaxValue& syntax, Path& path) {
  DocValue out;
  out.kind = syntax.kind;
  out.span = syntax.span;
  switch (syntax.kind) {
    case ValueKind::Array:
      out.items.reserve(syntax.items.size());
      for (const SyntaxArrayItem& item : syntax.items) {
        out.items.push_back(SORV_TRY(convert(item.value, path)));
      }
      return out;
    case ValueKind::Table: {
      // A scratch root for this inline table. Its entries all use section 0, so in `{a.b = 1, a.c
      // = 2}` the second key may pass through the `a` made by the first. The result is stored as a
      // Value node, which closes it to later lines.
      Node table;
      for (const SyntaxInlineEntry& entry : syntax.entries) {
        for (const SyntaxKeyPart& part : entry.key.parts) path.push_back(part.text);
        // The result is kept unopened until the path is shortened again, so `path` is restored
        // even when the conversion failed.
        auto value = convert(entry.value, path);
        path.resize(path.size() - entry.key.parts.size());
        SORV_TRY(insert_value(table, entry.key, SORV_TRY(std::move(value)), path, 0));
      }
      table.span = syntax.span;
      return to_document(table);
    }
    default:
      out.raw = syntax.raw;
      out.text = syntax.text;
      out.boolean = syntax.boolean;
      out.datetime = syntax.datetime;
      return out;
  }
}

}  // namespace

// Lines before the first header go to the root, with section 0 and an empty path. `root_` is
// declared before `current_` in the class, so it is already set when `current_` reads it.
DocumentBuilder::DocumentBuilder() : root_(std::make_unique<Node>()), current_(root_.get()) { root_->defined = true; }

// Defined here because destroying the unique_ptr needs the complete BuildNode, which the header
// only declares.
DocumentBuilder::~DocumentBuilder() = default;

std::expected<void, Error> DocumentBuilder::add(const SyntaxLine& line) {
  switch (line.kind) {
    case LineKind::Trivia: return {};
    case LineKind::KeyValue: return add_key_value(line);
    case LineKind::Table:
    case LineKind::ArrayOfTables: return add_header(line);
  }
  return {};
}

std::expected<void, Error> DocumentBuilder::add_key_value(const SyntaxLine& line) {
  Path& path = current_path_;
  for (const SyntaxKeyPart& part : line.key.parts) path.push_back(part.text);
  // As in convert, the error is passed on only after the path is cut back, since `path` is the
  // member that later lines rely on.
  auto value = convert(line.value, path);
  path.resize(path.size() - line.key.parts.size());
  return insert_value(*current_, line.key, SORV_TRY(std::move(value)), current_path_, section_);
}

std::expected<void, Error> DocumentBuilder::add_header(const SyntaxLine& line) {
  // Gives the lines below this header a number of their own, so dotted tables of earlier sections
  // no longer match.
  ++section_;
  const bool array = line.kind == LineKind::ArrayOfTables;
  Node* node = root_.get();
  Path path;
  const std::size_t last = line.key.parts.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    const SyntaxKeyPart& part = line.key.parts[i];
    path.push_back(part.text);
    auto it = node->children.find(part.text);
    if (it == node->children.end()) {
      // Left undefined and without a section, so a later header may still define this table once.
      node = make_child(*node, part.text, Node::Type::Table, part.span, part.span);
      continue;
    }
    Node& child = *it->second;
    if (child.type == Node::Type::Value) {
      return fail(ErrorKind::NotATable,
                  "invalid table header\ndotted key `" + join(path) + "` attempted to extend non-table type (" +
                      std::string(type_name(child)) + ")",
                  part.span);
    }
    // An array of tables is entered through its newest element: after two `[[a]]` headers, `[a.b]`
    // puts `b` into the second one. Tables made by dotted keys may be passed through here too,
    // although they can't get a header themselves.
    node = child.type == Node::Type::ArrayOfTables ? child.elements.back().get() : &child;
  }

  const SyntaxKeyPart& part = line.key.parts[last];
  auto it = node->children.find(part.text);
  Node* target = nullptr;
  if (!array) {
    if (it == node->children.end()) {
      target = make_child(*node, part.text, Node::Type::Table, part.span, line.span);
    } else if (it->second->type == Node::Type::Table && !it->second->defined && it->second->dotted_section == -1) {
      // Made on the way to a deeper header; now it gets its own.
      target = it->second.get();
      target->key_span = part.span;
      target->span = line.span;
    } else {
      return fail(ErrorKind::TableRedefined,
                  "invalid table header\nduplicate key `" + part.text + "` in " + where(path), line.span);
    }
  } else {
    // A list can be extended only if `[[...]]` made it. A static array such as `a = []` is a Value
    // node and is refused, as is a plain table.
    Node* list = nullptr;
    if (it == node->children.end()) {
      list = make_child(*node, part.text, Node::Type::ArrayOfTables, part.span, line.span);
    } else if (it->second->type == Node::Type::ArrayOfTables) {
      list = it->second.get();
    } else {
      return fail(ErrorKind::TableRedefined,
                  "invalid table header\nduplicate key `" + part.text + "` in " + where(path), line.span);
    }
    auto element = std::make_unique<Node>();
    element->key_span = part.span;
    element->span = line.span;
    target = element.get();
    list->elements.push_back(std::move(element));
  }
  target->defined = true;
  path.push_back(part.text);
  // The current table and its path change together, and only after every check has passed.
  current_ = target;
  current_path_ = std::move(path);
  return {};
}

DocValue DocumentBuilder::finish(Span whole) {
  root_->span = whole;
  return to_document(*root_);
}

}  // namespace sorv::toml::detail
