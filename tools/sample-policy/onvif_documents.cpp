// SPDX-License-Identifier: MIT
#include "tools/sample-policy/onvif_documents.h"

#include <algorithm>
#include <array>

#include <wssecurity_uh.h>

#include "tools/sample-policy/xml_reader.h"

namespace wsuh::sample_policy {
namespace {

constexpr std::string_view kDocBook = "http://docbook.org/ns/docbook";
constexpr std::string_view kWsdl = "http://schemas.xmlsoap.org/wsdl/";
// Compared exactly, case included, with the captured title of each table. When no table matches,
// the levels stay empty and make_policy() reports it.
constexpr std::string_view kClassTableTitle = "Default Access Policy Definition";

struct LevelColumn {
  std::string_view name;
  guint32 bit;
};

// Header cells are looked up here by name, so the table may have its columns in any order.
constexpr std::array<LevelColumn, 4> kLevelColumns = {{
    {"Administrator", WSSECURITY_UH_LEVEL_ADMIN},
    {"Operator", WSSECURITY_UH_LEVEL_OPERATOR},
    {"User", WSSECURITY_UH_LEVEL_VIEWER},
    {"Anonymous", WSSECURITY_UH_LEVEL_ANONYMOUS},
}};

bool is_division(std::string_view local) {
  return local == "chapter" || local == "appendix" || local == "preface" || local == "section";
}

// The names of the open elements of one namespace, "" for the others, innermost last.
class OpenElements {
 public:
  // Keeps only a view of the namespace, so the string behind it must outlive this object; both
  // users pass a constant.
  explicit OpenElements(std::string_view ns) : ns_(ns) {}

  // Both names are copies, as references into names_ would not survive its growth.
  struct Entered {
    std::string name;
    std::string parent;
  };
  // The parent has to be read before the push, which makes the element itself the innermost one.
  // An element of another namespace is pushed as "", so that each leave() still matches one
  // enter().
  Entered enter(const XmlElement &element) {
    Entered entered{std::string(element.ns == ns_ ? element.local : ""),
                    names_.empty() ? "" : names_.back()};
    names_.push_back(entered.name);
    return entered;
  }
  std::string leave() {
    std::string name = std::move(names_.back());
    names_.pop_back();
    return name;
  }
  std::size_t depth() const { return names_.size(); }

 private:
  std::string_view ns_;
  std::vector<std::string> names_;
};

// Collects facts while walk_xml() reports elements and text. At most one capture is open at a
// time: start() opens it, text() fills it, and end() closes it and hands the text to the division,
// table, row or fact it belongs to. A table is judged only at its end tag, when its title and all
// its rows are known.
class DocBookWalk final : public XmlVisitor {
 public:
  explicit DocBookWalk(DocBookFacts &facts) : facts_(facts) {}

  void start(const XmlElement &element) override {
    const auto [local, parent] = open_.enter(element);
    if (local == "table") {
      table_title_.clear();
      rows_.clear();
      in_table_ = true;
    }
    if (is_division(local)) divisions_.push_back({});
    if (local == "row" && in_table_) rows_.emplace_back();
    // Elements inside a captured one open no capture of their own; their text simply joins it, as
    // with emphasis within a title.
    if (capture_ != Capture::none) return;
    // The parent must be the division itself, which keeps the titles of figures and the like out.
    // Only the first title counts.
    if (local == "title" && is_division(parent) && !divisions_.back().titled) {
      begin(Capture::division_title);
    } else if (local == "title" && parent == "table") {
      begin(Capture::table_title);
    } else if (local == "entry" && in_table_ && !rows_.empty()) {
      begin(Capture::entry);
    } else if (local == "para" && g_strcmp0(element.attribute("role"), "access") == 0) {
      begin(Capture::access);
    }
  }

  void end(std::string_view, std::string_view) override {
    // Must come before leave(). A title entered at depth 3 records 3; an element nested in it ends
    // at depth 4 and changes nothing, and the title's own end tag arrives at depth 3 and finishes
    // the capture.
    if (capture_ != Capture::none && open_.depth() == capture_depth_) finish();
    const std::string local = open_.leave();
    if (is_division(local)) divisions_.pop_back();
    if (local == "table") {
      in_table_ = false;
      if (table_title_ == kClassTableTitle) read_class_table();
    }
  }

  void text(std::string_view text) override {
    // A parser may deliver one element's text in several pieces, hence the append.
    if (capture_ != Capture::none) captured_.append(text);
  }

  const std::string &error() const { return error_; }

 private:
  enum class Capture { none, division_title, table_title, entry, access };

  void begin(Capture what) {
    capture_ = what;
    capture_depth_ = open_.depth();
    captured_.clear();
  }

  void finish() {
    std::string text = collapse_space(captured_);
    switch (capture_) {
      case Capture::division_title:
        divisions_.back().title = std::move(text);
        divisions_.back().titled = true;
        break;
      case Capture::table_title:
        table_title_ = std::move(text);
        break;
      case Capture::entry:
        rows_.back().push_back(std::move(text));
        break;
      case Capture::access:
        // The innermost division is the operation's section and the outermost its chapter. The
        // section's title must already have been read, so the class has to come after it.
        if (divisions_.empty() || divisions_.back().title.empty())
          fail("an access class \"" + text + "\" outside an operation's section");
        else
          facts_.classes.push_back({divisions_.front().title, divisions_.back().title, text});
        break;
      case Capture::none:
        break;
    }
    capture_ = Capture::none;
  }

  // The header row names the levels; each further row is a class, "X" where it is open.
  void read_class_table() {
    if (!facts_.levels.empty()) return fail("two tables \"" + std::string(kClassTableTitle) + "\"");
    if (rows_.size() < 2)
      return fail("the table \"" + std::string(kClassTableTitle) + "\" is empty");
    std::vector<guint32> bits;
    // The first header cell is above the class names and is not checked. From there on,
    // bits[column - 1] belongs to the given column in every row.
    for (std::size_t column = 1; column < rows_[0].size(); ++column) {
      const auto level =
          std::find_if(kLevelColumns.begin(), kLevelColumns.end(),
                       [&](const auto &entry) { return entry.name == rows_[0][column]; });
      if (level == kLevelColumns.end())
        return fail("the class table has a column \"" + rows_[0][column] + "\", no user level");
      bits.push_back(level->bit);
    }
    for (std::size_t row = 1; row < rows_.size(); ++row) {
      const auto &cells = rows_[row];
      if (cells.size() != bits.size() + 1 || cells[0].empty())
        return fail("row " + std::to_string(row + 1) + " of the class table is not a class and " +
                    std::to_string(bits.size()) + " levels");
      // Starts open to nobody, and each "X" adds its column's bit. With Administrator 8, Operator
      // 4 and User 2 marked and Anonymous left blank, the mask becomes 14, written "e" in the
      // policy.
      ClassLevels levels{cells[0], 0};
      for (std::size_t column = 1; column < cells.size(); ++column) {
        if (cells[column] == "X")
          levels.mask |= bits[column - 1];
        else if (!cells[column].empty())
          return fail("the class table says \"" + cells[column] + "\" for " + cells[0]);
      }
      for (const auto &known : facts_.levels)
        if (known.access_class == levels.access_class)
          return fail("the class table has " + levels.access_class + " twice");
      facts_.levels.push_back(std::move(levels));
    }
  }

  // Keeps the first error only. The walk goes on after it, and read_docbook() returns the message
  // at the end.
  void fail(const std::string &message) {
    if (error_.empty()) error_ = message;
  }

  struct Division {
    std::string title;
    // Kept apart from `title` because a title may be empty and must still count as the first one.
    bool titled = false;
  };

  DocBookFacts &facts_;
  OpenElements open_{kDocBook};
  std::vector<Division> divisions_;
  Capture capture_ = Capture::none;
  // The depth of the captured element, itself included; meaningful only while a capture is open.
  std::size_t capture_depth_ = 0;
  std::string captured_;
  bool in_table_ = false;
  std::string table_title_;
  std::vector<std::vector<std::string>> rows_;
  std::string error_;
};

class WsdlWalk final : public XmlVisitor {
 public:
  explicit WsdlWalk(ServiceOperations &service) : service_(service) {}

  void start(const XmlElement &element) override {
    const auto [local, parent] = open_.enter(element);
    if (local == "definitions" && element.attribute("targetNamespace") != nullptr)
      service_.target_namespace = element.attribute("targetNamespace");
    // Bindings in a WSDL repeat the operations of the port type, so the parent decides which ones
    // are declarations.
    if (local != "operation" || parent != "portType") return;
    const gchar *name = element.attribute("name");
    if (name == nullptr) {
      if (error_.empty()) error_ = "an operation without a name";
      return;
    }
    auto &operations = service_.operations;
    // A name declared by several port types is listed once, at its first place.
    if (std::find(operations.begin(), operations.end(), name) == operations.end())
      operations.emplace_back(name);
  }

  void end(std::string_view, std::string_view) override { open_.leave(); }
  void text(std::string_view) override {}

  const std::string &error() const { return error_; }

 private:
  ServiceOperations &service_;
  OpenElements open_{kWsdl};
  std::string error_;
};

}  // namespace

// `facts` is emptied first and may be partly filled when this returns false. Malformed XML is
// reported by walk_xml(), wrong content by the walk.
bool read_docbook(std::string_view text, DocBookFacts &facts, std::string &error) {
  facts = DocBookFacts{};
  DocBookWalk walk(facts);
  if (!walk_xml(text, walk, error)) return false;
  error = walk.error();
  return error.empty();
}

bool read_wsdl(std::string_view text, ServiceOperations &service, std::string &error) {
  service = ServiceOperations{};
  WsdlWalk walk(service);
  if (!walk_xml(text, walk, error)) return false;
  error = walk.error();
  if (error.empty() && service.target_namespace.empty()) error = "no targetNamespace";
  if (error.empty() && service.operations.empty()) error = "no operations";
  return error.empty();
}

// `at` counts the letters of the operation matched so far. "Get users" against "GetUsers" skips
// the space and ends at 8 of 8, a match; "Get user" ends at 7 and is none. Only the plain space is
// skipped.
bool title_names(std::string_view title, std::string_view operation) {
  std::size_t at = 0;
  for (const char c : title) {
    if (c == ' ') continue;
    // The size test comes first, so a title longer than the operation fails here without a read
    // past its end.
    if (at == operation.size() || g_ascii_tolower(c) != g_ascii_tolower(operation[at]))
      return false;
    ++at;
  }
  return at == operation.size();
}

}  // namespace wsuh::sample_policy
