// SPDX-License-Identifier: MIT
#include "tools/sample-policy/sample_policy.h"

#include <algorithm>
#include <array>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tools/sample-policy/onvif_documents.h"

namespace wsuh::sample_policy {
namespace {

// Paths are relative to the documents directory given to load_sources(). The chapter is the title,
// exactly as in the document, of the one whose classes are left out because they belong to another
// service.
struct ServiceFiles {
  std::string_view wsdl;
  std::string_view document;
  std::string_view other_service_chapter;
};

// Core also documents the events service, in a chapter of its own; the device service's
// operations are in all the others (SetHashingAlgorithm with the web-services framework).
constexpr std::array<ServiceFiles, 2> kServiceFiles = {{
    {"wsdl/ver10/device/wsdl/devicemgmt.wsdl", "doc/Core.xml", "Event handling"},
    {"wsdl/ver10/media/wsdl/media.wsdl", "doc/Media.xml", ""},
}};
// Core is both the source of the class table and the device service's document, so load_sources()
// reads it for each purpose.
constexpr std::string_view kClassTableFile = "doc/Core.xml";

// Has to equal the targetNamespace in the device WSDL, since make_policy() finds the service of a
// decision by comparing the two.
constexpr std::string_view kDevice = "http://www.onvif.org/ver10/device/wsdl";

// Core's annex "Deprecated Interfaces" lists them as removed: the remote discovery proxy,
// the security operations that moved to a service of their own, and the MTOM firmware
// upgrade. A device may still serve them, so they keep the classes this device gave them
// before: reads of settings and of public certificates for every user, the 802.1X reads,
// which carry credentials, and every change for the Administrator.
constexpr std::array<ClassDecision, 23> kRemovedOperations = {{
    {kDevice, "UpgradeSystemFirmware", "UNRECOVERABLE"},
    {kDevice, "GetRemoteDiscoveryMode", "READ_SYSTEM"},
    {kDevice, "SetRemoteDiscoveryMode", "WRITE_SYSTEM"},
    {kDevice, "GetDPAddresses", "READ_SYSTEM"},
    {kDevice, "SetDPAddresses", "WRITE_SYSTEM"},
    {kDevice, "CreateCertificate", "WRITE_SYSTEM"},
    {kDevice, "GetCertificates", "READ_SYSTEM"},
    {kDevice, "GetCertificatesStatus", "READ_SYSTEM"},
    {kDevice, "SetCertificatesStatus", "WRITE_SYSTEM"},
    {kDevice, "DeleteCertificates", "WRITE_SYSTEM"},
    {kDevice, "GetPkcs10Request", "WRITE_SYSTEM"},
    {kDevice, "LoadCertificates", "WRITE_SYSTEM"},
    {kDevice, "GetClientCertificateMode", "READ_SYSTEM"},
    {kDevice, "SetClientCertificateMode", "WRITE_SYSTEM"},
    {kDevice, "GetCACertificates", "READ_SYSTEM"},
    {kDevice, "LoadCertificateWithPrivateKey", "WRITE_SYSTEM"},
    {kDevice, "GetCertificateInformation", "READ_SYSTEM"},
    {kDevice, "LoadCACertificates", "WRITE_SYSTEM"},
    {kDevice, "CreateDot1XConfiguration", "WRITE_SYSTEM"},
    {kDevice, "SetDot1XConfiguration", "WRITE_SYSTEM"},
    {kDevice, "GetDot1XConfiguration", "READ_SYSTEM_SECRET"},
    {kDevice, "GetDot1XConfigurations", "READ_SYSTEM_SECRET"},
    {kDevice, "DeleteDot1XConfiguration", "WRITE_SYSTEM"},
}};

// Everything before the service groups. @CLASSES@ is replaced by class_lines(), whose last line
// ends in a newline, so the "#" after the marker becomes an empty comment line. The
// [UpdateBehavior] group is written from here each time, which is why kept_groups() leaves out the
// one in the current file.
constexpr std::string_view kHeader =
    R"(# Default access policy of the wsuh sample device, a fixed network camera with PTZ.
#
# One group per web service, named by the service's namespace; each key is an operation
# of that service and its value the hexadecimal mask of the user levels that may call it:
# 8 Administrator, 4 Operator, 2 User, 1 Anonymous (callers without credentials).
#
# Every mask is the one that the ONVIF default access policy gives the operation's access
# class, as ONVIF's service documents assign it:
#
@CLASSES@#
# Within a group the operations are listed by access class; the comment line before each
# run of keys names the class of every key down to the next such line.
#
# tools/sample-policy makes the device and media groups from ONVIF's Core and Media
# documents and the two services' WSDLs, in tools/sample-policy/onvif (make sample-policy);
# it keeps the groups of the other services as they are.
#
# The library reads this file and never writes it. At start it completes the current
# policy (/etc/ws/security/access_policy) from it: operations missing there come in as
# "NewOperations" below says, and operations this file lacks are dropped there.

[UpdateBehavior]
# USE_DEFAULTS: an operation that a newer default policy adds gets that policy's mask.
# NO_ACCESS would add it with mask 0 (nobody) until an administrator opens it.
NewOperations=USE_DEFAULTS
)";

struct LevelName {
  guint32 bit;
  std::string_view name;
};

// The order here is the order in which who() lists the names.
constexpr std::array<LevelName, 4> kLevelNames = {{
    {WSSECURITY_UH_LEVEL_ADMIN, "Administrator"},
    {WSSECURITY_UH_LEVEL_OPERATOR, "Operator"},
    {WSSECURITY_UH_LEVEL_VIEWER, "User"},
    {WSSECURITY_UH_LEVEL_ANONYMOUS, "Anonymous"},
}};

// Lower-case hexadecimal without a prefix: 14 gives "e".
std::string mask_text(guint32 mask) {
  GUniquePtr<gchar> text(g_strdup_printf("%x", mask));
  return text.get();
}

// Describes a mask in words: 0xc has the bits 8 and 4 and gives "Administrator, Operator", and 0
// gives "nobody".
std::string who(guint32 mask) {
  if (mask == 0xf) return "everyone, anonymous callers too";
  std::string names;
  for (const auto &level : kLevelNames)
    if ((mask & level.bit) != 0) names += (names.empty() ? "" : ", ") + std::string(level.name);
  return names.empty() ? "nobody" : names;
}

// The classes by the levels they open to, widest first; the table's order among equals.
std::vector<ClassLevels> in_policy_order(std::vector<ClassLevels> levels) {
  // Comparing the masks as numbers works because a more privileged level has the higher bit: e
  // (14) comes before c (12), and c before 8. The sort must be stable to keep the table's order
  // among equal masks.
  std::stable_sort(levels.begin(), levels.end(),
                   [](const auto &a, const auto &b) { return a.mask > b.mask; });
  return levels;
}

// Expects the classes sorted by in_policy_order(): only neighbours with the same mask are merged
// into one row, so equal masks that were apart would give two rows.
std::string class_lines(const std::vector<ClassLevels> &order) {
  std::vector<std::pair<std::string, guint32>> rows;  // "READ_SYSTEM, READ_MEDIA", e
  for (const auto &entry : order) {
    if (!rows.empty() && rows.back().second == entry.mask) {
      rows.back().first += ", " + entry.access_class;
      continue;
    }
    rows.emplace_back(entry.access_class, entry.mask);
  }
  std::size_t width = 0;
  // The longest list of names sets the column width. No row is longer, so the subtraction in the
  // padding cannot wrap around.
  for (const auto &row : rows) width = std::max(width, row.first.size());
  std::string lines;
  for (const auto &[names, mask] : rows)
    lines += "#   " + names + std::string(width - names.size(), ' ') + "   " + mask_text(mask) +
             "   " + who(mask) + "\n";
  return lines;
}

// Returns a pointer into `levels`, valid only while that vector is unchanged, or null for an
// unknown name.
const ClassLevels *find_class(const std::vector<ClassLevels> &levels, std::string_view name) {
  for (const auto &entry : levels)
    if (entry.access_class == name) return &entry;
  return nullptr;
}

// A service's operations with their classes, and whether each class is decided here.
struct ClassedOperation {
  std::string operation;
  // Empty until the document or a decision gives one; decide() and complete() both rely on that.
  std::string access_class;
  bool decided = false;
};

// Gathers one service's operations and gives each a class. The calls have an order: read() takes
// the operations and the documented classes, decide() fills gaps, complete() checks that none is
// left, and only then is group() a full listing. Every class accepted on the way is in the level
// table, so each has a mask.
class ServiceClasses {
 public:
  ServiceClasses(const ServiceTexts &texts, const std::vector<ClassLevels> &levels)
      : texts_(texts), levels_(levels) {}

  bool read(std::string &error) {
    DocBookFacts facts;
    if (!read_wsdl(texts_.wsdl, service_, error)) return fail(texts_.wsdl_name, error);
    if (!read_docbook(texts_.document, facts, error)) return fail(texts_.document_name, error);
    // All declared operations go in first, without a class. The documented ones are then matched
    // against this list, and whatever stays empty is a gap for decide() or complete().
    for (const auto &operation : service_.operations) classed_.push_back({operation, "", false});
    for (const auto &documented : facts.classes) {
      // The WSDL does not declare the other service's operations, so without this skip the first
      // of them would stop the run with an error.
      if (documented.chapter == texts_.other_service_chapter) continue;
      if (!take_documented(documented, error)) return false;
    }
    return true;
  }

  // A decision may only fill a gap. When a newer document classes the operation, or the WSDL drops
  // it, the decision is refused with an error, so an outdated entry in the list cannot go
  // unnoticed or override the document.
  bool decide(const ClassDecision &decision, std::string &error) {
    ClassedOperation *entry = find(decision.operation);
    const std::string name(decision.operation);
    if (entry == nullptr) {
      error =
          "a class is decided for " + name + ", which " + texts_.wsdl_name + " does not declare";
      return false;
    }
    if (!entry->access_class.empty()) {
      error = "a class is decided for " + name + ", which " + texts_.document_name + " gives " +
              entry->access_class;
      return false;
    }
    // runs() goes through the classes of the table, so an operation with a class not in it would
    // silently be missing from the policy.
    if (!known_class(std::string(decision.access_class), "the class decided for " + name, error))
      return false;
    entry->access_class = decision.access_class;
    entry->decided = true;
    return true;
  }

  // Must run after every decision and before group(): runs() would pass over an operation without
  // a class and the policy would simply lack it.
  bool complete(std::string &error) const {
    for (const auto &entry : classed_)
      if (entry.access_class.empty()) {
        error = texts_.wsdl_name + " declares " + entry.operation + ", which " +
                texts_.document_name + " gives no access class and none is decided for";
        return false;
      }
    return true;
  }

  const std::string &target_namespace() const { return service_.target_namespace; }

  // The documented operations come first. The decided ones follow under their own note, which is
  // left out when there are none.
  std::string group(const std::vector<ClassLevels> &order) const {
    std::string text = "[" + service_.target_namespace + "]\n";
    text += runs(order, false);
    const std::string decided = runs(order, true);
    if (!decided.empty())
      text += "# Operations that " + texts_.wsdl_name + " still declares and " +
              texts_.document_name +
              " no longer classes (its\n"
              "# annex lists them as removed): each keeps the class this device gave it before.\n" +
              decided;
    return text;
  }

 private:
  // Links a section to an operation by its title, in words or as one name, and takes the first
  // match in WSDL order. A title that names no declared operation is an error, so a misspelt or
  // renamed section is reported and not dropped.
  bool take_documented(const DocumentedClass &documented, std::string &error) {
    const auto named = std::find_if(classed_.begin(), classed_.end(), [&](const auto &entry) {
      return title_names(documented.title, entry.operation);
    });
    if (named == classed_.end()) {
      error = texts_.document_name + " gives \"" + documented.title + "\" the access class " +
              documented.access_class + ", and " + texts_.wsdl_name + " declares no such operation";
      return false;
    }
    if (!known_class(documented.access_class,
                     texts_.document_name + "'s class of " + named->operation, error))
      return false;
    // The same class given twice is accepted; only a contradiction is an error.
    if (!named->access_class.empty() && named->access_class != documented.access_class) {
      error = texts_.document_name + " gives " + named->operation + " two access classes, " +
              named->access_class + " and " + documented.access_class;
      return false;
    }
    named->access_class = documented.access_class;
    return true;
  }

  // `what` is the start of the error sentence and says whose class it is, as both the document and
  // the decisions are checked here.
  bool known_class(const std::string &name, const std::string &what, std::string &error) const {
    if (find_class(levels_, name) != nullptr) return true;
    error = what + " is " + name + ", a class the default access policy table does not have";
    return false;
  }

  ClassedOperation *find(std::string_view operation) {
    for (auto &entry : classed_)
      if (entry.operation == operation) return &entry;
    return nullptr;
  }

  // The outer loop sets the order of the classes, the inner one keeps WSDL order within a class. A
  // class with mask 14 and one operation gives its comment line and then "Operation=e"; a class
  // without operations here gives no line at all.
  std::string runs(const std::vector<ClassLevels> &order, bool decided) const {
    std::string text;
    for (const auto &access_class : order) {
      std::string run;
      for (const auto &entry : classed_)
        if (entry.decided == decided && entry.access_class == access_class.access_class)
          run += entry.operation + "=" + mask_text(access_class.mask) + "\n";
      if (!run.empty()) text += "# " + access_class.access_class + "\n" + run;
    }
    return text;
  }

  // Puts the file's name before the reader's message, and returns false so that callers can return
  // it directly.
  static bool fail(const std::string &name, std::string &error) {
    error = name + ": " + error;
    return false;
  }

  // Both are references to what make_policy() holds, its sources and its parsed table, which have
  // to outlive this object.
  const ServiceTexts &texts_;
  const std::vector<ClassLevels> &levels_;
  ServiceOperations service_;
  std::vector<ClassedOperation> classed_;
};

// The groups of `current` other than the settings and the `made` ones, each as it is
// there, its trailing blank lines left out.
std::vector<std::string> kept_groups(std::string_view current,
                                     const std::vector<std::string> &made) {
  std::vector<std::string> groups;
  // False until the first header that is to be kept, so comments above the first group are
  // dropped. Any line after a header belongs to that header's group, comments included, and is
  // kept or dropped with it.
  bool keeping = false;
  while (!current.empty()) {
    const auto end = current.find('\n');
    const std::string_view line = current.substr(0, end);
    // A last line without a newline uses up the rest and ends the loop; it still gets a newline
    // when it is added to its group.
    current.remove_prefix(end == std::string_view::npos ? current.size() : end + 1);
    // The brackets must be the first and last characters of the line. One with a trailing space is
    // not taken as a header and stays with the group above.
    if (line.starts_with('[') && line.ends_with(']')) {
      const std::string name(line.substr(1, line.size() - 2));
      keeping = name != "UpdateBehavior" && std::find(made.begin(), made.end(), name) == made.end();
      if (keeping) groups.emplace_back();
    }
    if (keeping) groups.back() += std::string(line) + "\n";
  }
  // "a=1" followed by three newlines is cut back to one. make_policy() puts one blank line before
  // each group, so running the tool on its own output does not pile up blank lines.
  for (auto &group : groups)
    while (group.ends_with("\n\n")) group.pop_back();
  return groups;
}

// Takes the length from GLib instead of looking for a terminating zero; `text` is left alone on
// failure.
bool read_file(const std::string &path, std::string &text, std::string &error) {
  GUniquePtr<gchar> contents;
  gsize length = 0;
  GUniquePtr<GError> failure;
  if (!g_file_get_contents(path.c_str(), out(contents), &length, out(failure))) {
    error = failure->message;
    return false;
  }
  text.assign(contents.get(), length);
  return true;
}

std::string base_name(std::string_view path) {
  // For "doc/Core.xml" the slash is at 3 and the name starts at 4. Without a slash rfind() gives
  // npos, which plus 1 wraps to 0 and keeps the whole path.
  return std::string(path.substr(path.rfind('/') + 1));
}

}  // namespace

std::span<const ClassDecision> removed_operation_classes() { return kRemovedOperations; }

// `sources` is reset first and may be partly filled when a file cannot be read. The bare file
// names are stored beside the texts for use in error messages and in the policy's comments.
bool load_sources(const std::string &directory, Sources &sources, std::string &error) {
  sources = Sources{};
  sources.class_table_name = base_name(kClassTableFile);
  if (!read_file(directory + "/" + std::string(kClassTableFile), sources.class_table, error))
    return false;
  for (const auto &files : kServiceFiles) {
    ServiceTexts texts{base_name(files.wsdl), "", base_name(files.document), "",
                       std::string(files.other_service_chapter)};
    if (!read_file(directory + "/" + std::string(files.wsdl), texts.wsdl, error) ||
        !read_file(directory + "/" + std::string(files.document), texts.document, error))
      return false;
    sources.services.push_back(std::move(texts));
  }
  sources.decisions = kRemovedOperations;
  return true;
}

// Reads the class table, then each service's files, applies the decisions, and only then writes
// text. `policy` is assigned in the last step, so it keeps its old value on any error and a caller
// never sees half a policy.
bool make_policy(const Sources &sources, std::string_view current, std::string &policy,
                 std::string &error) {
  DocBookFacts table;
  if (!read_docbook(sources.class_table, table, error)) {
    error = sources.class_table_name + ": " + error;
    return false;
  }
  // read_docbook() accepts a document without the table, as a service's own document need not have
  // one; here it is required.
  if (table.levels.empty()) {
    error = sources.class_table_name + " has no table \"Default Access Policy Definition\"";
    return false;
  }
  // This sorted copy only sets the order of the output. The services look classes up in
  // table.levels, which must stay unchanged while they exist.
  const std::vector<ClassLevels> order = in_policy_order(table.levels);

  std::vector<ServiceClasses> services;
  services.reserve(sources.services.size());
  for (const auto &texts : sources.services) {
    // read() has to succeed before the next loop, because the namespace that decisions are matched
    // by comes from the WSDL.
    if (!services.emplace_back(texts, table.levels).read(error)) return false;
  }
  // Runs after every document has been read, since decide() has to know which operations were
  // given a class there.
  for (const auto &decision : sources.decisions) {
    const auto service = std::find_if(services.begin(), services.end(), [&](const auto &entry) {
      return entry.target_namespace() == decision.ns;
    });
    if (service == services.end()) {
      error = "a class is decided for " + std::string(decision.operation) + " of " +
              std::string(decision.ns) + ", a service whose group is not made";
      return false;
    }
    if (!service->decide(decision, error)) return false;
  }

  std::string text(kHeader);
  // 9 is the length of "@CLASSES@"; both have to change together.
  text.replace(text.find("@CLASSES@"), 9, class_lines(order));
  std::vector<std::string> made;
  for (const auto &service : services) {
    if (!service.complete(error)) return false;
    text += "\n" + service.group(order);
    // Remembers the namespaces written here, so that the old groups of the same services are not
    // copied from `current` as well.
    made.push_back(service.target_namespace());
  }
  // The kept groups come last, in the order they have in `current`.
  for (const auto &group : kept_groups(current, made)) text += "\n" + group;
  policy = std::move(text);
  return true;
}

}  // namespace wsuh::sample_policy
