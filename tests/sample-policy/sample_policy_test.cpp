// SPDX-License-Identifier: MIT
// The sample device's default policy is what ONVIF's documents give, read as the library
// reads it; and the generator refuses documents that do not give every operation exactly
// one class.
#include <gtest/gtest.h>

#include <map>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "common/hash_table.h"
#include "policy/namespace_table.h"
#include "policy/policy_file.h"
#include "tools/sample-policy/onvif_documents.h"
#include "tools/sample-policy/sample_policy.h"
#include "tests/support/onvif_documents.h"

namespace wsuh::sample_policy {
namespace {

// Tests the policy generator from two sides. The fixture tests load the real ONVIF documents and
// the committed policy, generate the policy again and compare the texts, then read the committed
// text through the library's parser and hold its masks against the documents' classes. The later
// tests need no files: small builders nest text from operation to chapter to book, and sources()
// pairs that book with a WSDL of chosen operations. One of them checks a generated policy text
// line by line, and a table of contradictory documents checks the exact refusal and that the
// output string is left alone.
std::string read_text(const std::string &path) {
  GUniquePtr<gchar> text;
  gsize length = 0;
  // An unreadable file gives the same "" as an empty one. SetUp asserts that the text is not
  // empty, so either case stops a test there and not in a confusing comparison later.
  if (!g_file_get_contents(path.c_str(), out(text), &length, nullptr)) return "";
  // The length is passed on so that the text does not end at a NUL byte, which the comparison
  // would otherwise miss.
  return std::string(text.get(), length);
}

// The first line where two texts part, for a readable failure.
std::string first_difference(const std::string &made, const std::string &committed) {
  std::size_t line = 1;
  std::size_t at = 0;
  // Walks over the common start of both texts and counts its newlines. Afterwards `at` is the
  // first differing index, or the length of the shorter text. For "a\nbc" against "a\nbd" it stops
  // at 3 with `line` at 2.
  while (at < made.size() && at < committed.size() && made[at] == committed[at])
    if (made[at++] == '\n') ++line;
  const auto rest = [&](const std::string &text) {
    // The search backwards starts one byte before the difference, so a newline that is itself the
    // difference does not count as the start of the line. With "ab\n" against "abc", `at` is 2, no
    // newline is found from index 1 down, and the line shown is "ab".
    const auto start = text.rfind('\n', at == 0 ? 0 : at - 1);
    const auto from = start == std::string::npos || at == 0 ? 0 : start + 1;
    // `from` is at most `at`, which is within both texts, so substr does not throw even where one
    // text ends at the difference. Without a further newline the count is huge and substr cuts it
    // at the end of the text.
    return text.substr(from, text.find('\n', from) - from);
  };
  return "line " + std::to_string(line) + ": made \"" + rest(made) + "\", committed \"" +
         rest(committed) + "\"";
}

// Gives each test its own copy of the documents and the committed policy. A skip or a failed
// assertion in SetUp keeps the test body from running, so the bodies can rely on both members
// being filled.
class SamplePolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = test::without_onvif_documents(WSUH_ONVIF_DOCUMENTS); !missing.empty())
      GTEST_SKIP() << missing;
    std::string error;
    ASSERT_TRUE(load_sources(WSUH_ONVIF_DOCUMENTS, sources_, error)) << error;
    committed_ = read_text(WSUH_SAMPLE_POLICY_FILE);
    ASSERT_FALSE(committed_.empty());
  }

  Sources sources_;
  std::string committed_;
};

TEST_F(SamplePolicy, CommittedFileIsWhatTheDocumentsGive) {
  std::string made;
  std::string error;
  // The committed text is also an input: sections of services without documents here are carried
  // over from it, as the generator test below shows with its ptz section. The comparison therefore
  // says something new only about the parts made from the documents.
  ASSERT_TRUE(make_policy(sources_, committed_, made, error)) << error;
  // Compared with == inside EXPECT_TRUE so that a failure prints the first differing line and not
  // two whole policy files.
  EXPECT_TRUE(made == committed_) << first_difference(made, committed_)
                                  << "\nmake sample-policy makes the file again";
}

TEST_F(SamplePolicy, CoreOpensEachAccessClassToItsLevels) {
  DocBookFacts core;
  std::string error;
  ASSERT_TRUE(read_docbook(sources_.class_table, core, error)) << error;
  std::map<std::string, guint32> masks;
  for (const auto &entry : core.levels) masks[entry.access_class] = entry.mask;
  // A mask has one bit for each level: 8 Administrator, 4 Operator, 2 User, 1 Anonymous.
  // READ_SYSTEM is open to the first three, 8 + 4 + 2 = 0xe, and ACTUATE to the first two, 8 + 4 =
  // 0xc. Comparing whole maps also catches a class that is missing or one too many.
  EXPECT_EQ(masks, (std::map<std::string, guint32>{{"PRE_AUTH", 0xf},
                                                   {"READ_SYSTEM", 0xe},
                                                   {"READ_SYSTEM_SENSITIVE", 0xc},
                                                   {"READ_SYSTEM_SECRET", 0x8},
                                                   {"WRITE_SYSTEM", 0x8},
                                                   {"UNRECOVERABLE", 0x8},
                                                   {"READ_MEDIA", 0xe},
                                                   {"ACTUATE", 0xc}}));
}

// Read as the library reads it, the file gives each operation of the two WSDLs the mask
// of the class its document gives it (or, for the removed ones, the decided class), and
// nothing else.
TEST_F(SamplePolicy, LibraryReadsTheDocumentedMaskOfEveryOperation) {
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  ASSERT_TRUE(g_key_file_load_from_data(key_file.get(), committed_.data(), committed_.size(),
                                        G_KEY_FILE_NONE, nullptr));
  GUniquePtr<GHashTable> policy(wssecurity_uh_parse_policy(key_file.get(), nullptr, nullptr));
  ASSERT_TRUE(policy);

  DocBookFacts core;
  std::string error;
  ASSERT_TRUE(read_docbook(sources_.class_table, core, error)) << error;
  std::map<std::string, guint32> class_masks;
  for (const auto &entry : core.levels) class_masks[entry.access_class] = entry.mask;

  for (const auto &service : sources_.services) {
    ServiceOperations wsdl;
    DocBookFacts document;
    ASSERT_TRUE(read_wsdl(service.wsdl, wsdl, error)) << error;
    ASSERT_TRUE(read_docbook(service.document, document, error)) << error;
    // The parsed policy is keyed "prefix:Operation" while the WSDL gives a namespace, so the
    // prefix is what ties the two together. It also selects this service's keys further down.
    const std::string prefix = wssecurity_uh_namespace_to_prefix(wsdl.target_namespace.c_str());
    std::map<std::string, std::string> expected;  // key -> class
    for (const auto &documented : document.classes) {
      // A document can hold a chapter on another service with operations of the same name. Without
      // this line such a chapter could overwrite the class of this service's operation.
      if (documented.chapter == service.other_service_chapter) continue;
      // Titles are prose, such as "Get users" for GetUsers, so each title is tried against each
      // WSDL operation through title_names and not compared as a string.
      for (const auto &operation : wsdl.operations)
        if (title_names(documented.title, operation))
          expected[prefix + ":" + operation] = documented.access_class;
    }
    // Decisions fill the gaps only: emplace leaves a key alone that already has a documented
    // class.
    for (const auto &decision : sources_.decisions)
      if (decision.ns == wsdl.target_namespace)
        expected.emplace(prefix + ":" + std::string(decision.operation), decision.access_class);
    // A smaller map means that some WSDL operation has neither a documented nor a decided class; a
    // larger one means a decision for an operation that the WSDL lacks.
    EXPECT_EQ(expected.size(), wsdl.operations.size()) << service.wsdl_name;

    std::size_t in_policy = 0;
    for (const auto [key, rule] : entries<wssecurity_uh_access_rule>(policy.get())) {
      const std::string name(key);
      if (!name.starts_with(prefix + ":")) continue;
      ++in_policy;
      const auto found = expected.find(name);
      if (found == expected.end()) {
        ADD_FAILURE() << name << " is in the policy and not in " << service.wsdl_name;
        // Goes on to the next key, because `found` is the end iterator here and must not be
        // dereferenced below.
        continue;
      }
      EXPECT_EQ(rule->levels, class_masks.at(found->second))
          << name << " (" << found->second << ")";
    }
    // Completes the proof that nothing is missing. The table's keys are unique and each was looked
    // up in `expected`, so equal counts mean that the policy has exactly the WSDL's operations.
    EXPECT_EQ(in_policy, wsdl.operations.size()) << service.wsdl_name;
  }
}

// Small documents for the generator: a class table as Core has it, chapters of operation
// sections, a WSDL.
constexpr char kClassTable[] =
    "<section><title>Access classes</title><table><title>Default Access Policy "
    "Definition</title><tgroup cols='5'><tbody>"
    "<row><entry/><entry><para>Administrator</para></entry><entry><para>Operator</para></entry>"
    "<entry><para>User</para></entry><entry><para>Anonymous</para></entry></row>"
    "<row><entry><para>PRE_AUTH</para></entry><entry><para>X</para></entry>"
    "<entry><para>X</para></entry><entry><para>X</para></entry><entry><para>X</para></entry></row>"
    "<row><entry><para>READ_SYSTEM</para></entry><entry><para>X</para></entry>"
    "<entry><para>X</para></entry><entry><para>X</para></entry><entry/></row>"
    "<row><entry><para>WRITE_SYSTEM</para></entry><entry><para>X</para></entry><entry/>"
    "<entry/><entry/></row>"
    "</tbody></tgroup></table></section>";

// Serves as the WSDL's targetNamespace, the policy's section name and the namespace of the
// decisions. A decision applies to a service only if the namespaces agree.
constexpr char kNs[] = "urn:example:device";

// The class is the text of the paragraph with role 'access' inside the operation's section. The
// last refusal case puts the same paragraph directly in a chapter to show that the section is
// required.
std::string operation(const std::string &title, const std::string &access_class) {
  return "<section><title>" + title +
         "</title><para>What it does.</para><variablelist role='op'><varlistentry><term>access "
         "class</term><listitem><para role='access'>" +
         access_class + "</para></listitem></varlistentry></variablelist></section>";
}

std::string chapter(const std::string &title, const std::string &body) {
  return "<chapter><title>" + title + "</title>" + body + "</chapter>";
}

// The default namespace declared on the root covers the chapters pasted inside, so the builders
// above write plain element names.
std::string book(const std::string &chapters) {
  return "<?xml version='1.0'?><book xmlns='http://docbook.org/ns/docbook' version='5.0'>"
         "<info><title>The document</title></info>" +
         chapters + "</book>";
}

// The binding repeats an operation element outside the port type. If the reader took that one too,
// NotAPortTypeOne would have no class and the generator would refuse every set of documents made
// here.
std::string wsdl(const std::vector<std::string> &operations) {
  std::string text =
      "<?xml version='1.0'?><w:definitions xmlns:w='http://schemas.xmlsoap.org/wsdl/' "
      "targetNamespace='" +
      std::string(kNs) + "'><w:message name='M'/><w:portType name='Device'>";
  for (const auto &name : operations)
    text += "<w:operation name='" + name + "'><w:input message='M'/></w:operation>";
  return text +
         "</w:portType><w:binding name='B'><w:operation name='NotAPortTypeOne'/>"
         "</w:binding></w:definitions>";
}

// One book plays both parts, the class table's document and the service's own; "Events" is the
// chapter to be skipped. The decisions arrive as a span, which does not own its array, so a caller
// keeps that array alive while the result is in use.
Sources sources(const std::string &chapters, const std::vector<std::string> &operations,
                std::span<const ClassDecision> decisions) {
  const std::string document = book(chapter("Framework", kClassTable) + chapters);
  return Sources{"Doc.xml",
                 document,
                 {{"device.wsdl", wsdl(operations), "Doc.xml", document, "Events"}},
                 decisions};
}

TEST(SamplePolicyGenerator, MakesAGroupByClassAndKeepsTheOtherServices) {
  constexpr ClassDecision decided[] = {{kNs, "GetOld", "READ_SYSTEM"}};
  // The input is out of order on purpose: SetThing comes first, GetTime sits one section deeper,
  // and the skipped Events chapter gives GetTime a second class. If that chapter were read, the
  // result would be the refusal for two classes.
  const Sources given = sources(
      chapter("Device", operation("SetThing", "WRITE_SYSTEM") +
                            operation("Get users", "READ_SYSTEM") + "<section><title>Time</title>" +
                            operation("GetTime", "PRE_AUTH") + "</section>") +
          chapter("Events", operation("GetTime", "WRITE_SYSTEM")),
      {"GetTime", "GetOld", "GetUsers", "SetThing"}, decided);
  // The old text has something to replace (GetTime=8, NO_ACCESS), something to drop (Gone) and
  // something to keep (the ptz section with its comment). Its surplus blank lines at the end
  // shrink to a single newline.
  const std::string current =
      "# old header\n[UpdateBehavior]\nNewOperations=NO_ACCESS\n\n"
      "[urn:example:device]\nGetTime=8\nGone=f\n\n"
      "[urn:example:ptz]\n# ACTUATE\nMove=c\n\n\n";
  std::string made;
  std::string error;
  ASSERT_TRUE(make_policy(given, current, made, error)) << error;
  EXPECT_NE(made.find("#   PRE_AUTH       f   everyone, anonymous callers too\n"
                      "#   READ_SYSTEM    e   Administrator, Operator, User\n"
                      "#   WRITE_SYSTEM   8   Administrator\n"),
            std::string::npos)
      << made;
  const std::string settings = "NewOperations=USE_DEFAULTS\n";
  // Asserted, not merely expected, because the substr below computes its start from this position.
  ASSERT_NE(made.find(settings), std::string::npos);
  // From here to the end the text must match exactly. Groups follow the class table's order, and
  // GetOld stands apart from GetUsers although both are READ_SYSTEM, because its class is decided
  // and not documented.
  EXPECT_EQ(made.substr(made.find(settings) + settings.size()),
            "\n[urn:example:device]\n"
            "# PRE_AUTH\nGetTime=f\n"
            "# READ_SYSTEM\nGetUsers=e\n"
            "# WRITE_SYSTEM\nSetThing=8\n"
            "# Operations that device.wsdl still declares and Doc.xml no longer classes (its\n"
            "# annex lists them as removed): each keeps the class this device gave it before.\n"
            "# READ_SYSTEM\nGetOld=e\n"
            "\n[urn:example:ptz]\n# ACTUATE\nMove=c\n");
}

// One contradiction between documents, WSDL and decisions. `error` is the whole message, compared
// for equality, so a change of wording in the generator has to be made here too.
struct Refusal {
  const char *name;
  std::string chapters;
  std::vector<std::string> operations;
  std::vector<ClassDecision> decisions;
  const char *error;
};

// googletest finds this overload by the argument's type and prints the case's name in place of the
// object's bytes.
void PrintTo(const Refusal &refusal, std::ostream *os) { *os << refusal.name; }

class SamplePolicyRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(SamplePolicyRefusals, NamesWhatTheDocumentsLack) {
  const Refusal &refusal = GetParam();
  // A marker that must survive: on a refusal the generator leaves the output string as it was, so
  // a caller cannot take half a policy for a result.
  std::string made = "untouched";
  std::string error;
  EXPECT_FALSE(make_policy(sources(refusal.chapters, refusal.operations, refusal.decisions), "",
                           made, error));
  EXPECT_EQ(error, refusal.error);
  EXPECT_EQ(made, "untouched");
}

// The cases differ in small ways that matter. "Get time" names GetTime and so gives it a second
// class, while "Get the time" names no operation at all. The case names become parts of test
// names, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Cases, SamplePolicyRefusals,
    ::testing::Values(
        Refusal{"OperationWithoutClass",
                chapter("Device", operation("GetTime", "PRE_AUTH")),
                {"GetTime", "GetOld"},
                {},
                "device.wsdl declares GetOld, which Doc.xml gives no access class and none is "
                "decided for"},
        Refusal{"ClassOfNoOperation",
                chapter("Device", operation("Get the time", "PRE_AUTH")),
                {"GetTime"},
                {},
                "Doc.xml gives \"Get the time\" the access class PRE_AUTH, and device.wsdl "
                "declares no such operation"},
        Refusal{"TwoClasses",
                chapter("Device",
                        operation("GetTime", "PRE_AUTH") + operation("Get time", "READ_SYSTEM")),
                {"GetTime"},
                {},
                "Doc.xml gives GetTime two access classes, PRE_AUTH and READ_SYSTEM"},
        Refusal{"ClassNotInTheTable",
                chapter("Device", operation("GetTime", "READ_MEDIA")),
                {"GetTime"},
                {},
                "Doc.xml's class of GetTime is READ_MEDIA, a class the default access policy "
                "table does not have"},
        Refusal{"DecisionOverADocumentedClass",
                chapter("Device", operation("GetTime", "PRE_AUTH")),
                {"GetTime"},
                {{kNs, "GetTime", "READ_SYSTEM"}},
                "a class is decided for GetTime, which Doc.xml gives PRE_AUTH"},
        Refusal{"DecisionForAnOperationTheWsdlLacks",
                chapter("Device", operation("GetTime", "PRE_AUTH")),
                {"GetTime"},
                {{kNs, "GetGone", "READ_SYSTEM"}},
                "a class is decided for GetGone, which device.wsdl does not declare"},
        Refusal{"AccessClassOutsideASection",
                "<chapter><para role='access'>PRE_AUTH</para></chapter>",
                {"GetTime"},
                {},
                "Doc.xml: an access class \"PRE_AUTH\" outside an operation's section"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wsuh::sample_policy
