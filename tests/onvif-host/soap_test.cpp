// SPDX-License-Identifier: MIT
// The host's SOAP envelope reading and its faults.
#include <gtest/gtest.h>

#include <malloc.h>

#include <string>

#include <wssecurity_uh.h>

#include <libxml/tree.h>

#include "tools/onvif-host/faults.h"
#include "tools/onvif-host/soap.h"

namespace wsuh::onvif {
namespace {

// The header text goes in whole, with its own s:Header element, so an empty string gives an
// envelope without a header. Another namespace turns the same markup into another SOAP version.
std::string envelope(const std::string &header, const std::string &body,
                     const std::string &ns = std::string(ns::kEnvelope)) {
  return "<s:Envelope xmlns:s=\"" + ns + "\">" + header + "<s:Body>" + body +
         "</s:Body></s:Envelope>";
}

// n attributes a0="" a1="" ...
std::string attributes(std::size_t n) {
  // Each attribute brings its leading space, so the text can follow a tag's name directly. The
  // names differ because XML forbids the same attribute twice on one tag, and a case about
  // counting must not fail for that instead.
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += " a" + std::to_string(i) + "=\"\"";
  return text;
}

// In this encoding even the markup has other byte values, "<" being 0x4C, which is "L" in ASCII.
// The result is built from the count of bytes written, and the converted buffer is GLib's to free.
std::string ebcdic(const std::string &text) {
  gsize written = 0;
  gchar *converted = g_convert(text.data(), static_cast<gssize>(text.size()), "IBM037", "UTF-8",
                               nullptr, &written, nullptr);
  std::string result(converted, written);
  g_free(converted);
  return result;
}

std::string elements(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "<e/>";
  return text;
}

TEST(CheckMarkup, CountsWhatLibxml2WouldBuildAndRefusesWhatItWouldMisread) {
  // The caps are small enough to reach by hand: 4 elements, 3 attributes on one tag, 6 in all and
  // 4 bytes outside ASCII.
  const RequestLimits limits{1024, 4, 6, 3, 4};
  struct Case {
    const char *what;
    std::string text;
    MarkupCheck expected;
  };
  // Most caps are tested at the limit and one past it. The root counts too, so "<r>" with three
  // children makes 4 elements and fits. The namespace row has two declarations and two attributes,
  // 4 against a cap of 3. An é is two bytes, so one in a value and one in the text reach 4, and a
  // lone byte more is too many. The text with a NUL gives its length, 7, because a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"elements up to the limit", "<r>" + elements(3) + "</r>", MarkupCheck::fits},
      {"one element more", "<r>" + elements(4) + "</r>", MarkupCheck::too_large},
      {"attributes of a tag up to the limit", "<r" + attributes(3) + "/>", MarkupCheck::fits},
      {"one attribute more", "<r" + attributes(4) + "/>", MarkupCheck::too_large},
      {"namespace declarations count", "<r xmlns=\"u\" xmlns:a=\"v\" a:b=\"\" c=\"\"/>",
       MarkupCheck::too_large},
      {"attributes of all tags up to the limit",
       "<r" + attributes(3) + "><e" + attributes(3) + "/></r>", MarkupCheck::fits},
      {"one attribute more in all", "<r" + attributes(3) + "><e" + attributes(3) + "/><f a=\"\"/></r>",
       MarkupCheck::too_large},
      {"quoted markup characters", "<r a=\"x>y='z'\" b='\"='/>", MarkupCheck::fits},
      {"comments, CDATA and instructions hide no tags",
       "<?xml version=\"1.0\"?><r><!-- <e/><e/><e/><e/> --><![CDATA[<e/><e/><e/><e/>]]></r>",
       MarkupCheck::fits},
      {"text with > and quotes", "<r>a > b \"c\" 'd' = e</r>", MarkupCheck::fits},
      {"a document type", "<!DOCTYPE r><r/>", MarkupCheck::refused},
      {"a quote that opens no value", "<r \"" + attributes(5) + "\"/>", MarkupCheck::refused},
      {"an unquoted value", "<r a=b/>", MarkupCheck::refused},
      {"< in a value", "<r a=\"<\"/>", MarkupCheck::refused},
      {"an unclosed value", "<r a=\"/>", MarkupCheck::refused},
      {"an unclosed tag", "<r a=\"\"", MarkupCheck::refused},
      {"an unclosed comment", "<r/><!--", MarkupCheck::refused},
      {"a NUL, after which libxml2 reads no more", std::string("<r/>\0<e", 7), MarkupCheck::refused},
      {"bytes outside ASCII up to the limit", "<r a=\"\xC3\xA9\">\xC3\xA9</r>", MarkupCheck::fits},
      {"one byte outside ASCII more", "<r a=\"\xC3\xA9\">\xC3\xA9\xC3</r>", MarkupCheck::too_large},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_markup(c.text, limits), c.expected);
  }
}

// Covers the whole way from bytes to operation: each problem has an input that differs from a good
// request in one respect, and near neighbours that must still pass show that the check is no wider
// than it should be.
TEST(ReadEnvelope, FindsTheOperationAndTellsWhatStopsARequest) {
  struct Case {
    const char *what;
    std::string text;
    EnvelopeProblem expected;
  };
  const std::string operation = "<GetUsers xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";
  // Both spellings of a true mustUnderstand appear, "true" and "1", and the second passes only
  // because its role is "none", which no SOAP node acts in. The body cap is passed with spaces
  // alone, so size is the only reason to refuse. In the last row the xmlns declaration counts as
  // an attribute, which puts the element one over its limit. Of the Latin-1 rows, the one with the
  // single byte E9 fails because that byte followed by "<" is not UTF-8, whatever the declaration
  // says.
  const Case cases[] = {
      {"a plain request", envelope("", operation), EnvelopeProblem::none},
      {"not XML", "<s:Envelope", EnvelopeProblem::not_xml},
      {"SOAP 1.1", envelope("", operation, "http://schemas.xmlsoap.org/soap/envelope/"),
       EnvelopeProblem::version_mismatch},
      {"no envelope", operation, EnvelopeProblem::version_mismatch},
      {"an empty body", envelope("", ""), EnvelopeProblem::no_operation},
      {"a document type", "<!DOCTYPE x [<!ENTITY e \"e\">]>" + envelope("", operation),
       EnvelopeProblem::not_xml},
      {"a mandatory header the host does not know",
       envelope("<s:Header><x:Lock xmlns:x=\"urn:x\" s:mustUnderstand=\"true\"/></s:Header>",
                operation),
       EnvelopeProblem::must_understand},
      {"the same header for another role",
       envelope("<s:Header><x:Lock xmlns:x=\"urn:x\" s:mustUnderstand=\"1\" "
                "s:role=\"http://www.w3.org/2003/05/soap-envelope/role/none\"/></s:Header>",
                operation),
       EnvelopeProblem::none},
      {"an optional header",
       envelope("<s:Header><x:Note xmlns:x=\"urn:x\"/></s:Header>", operation),
       EnvelopeProblem::none},
      {"more than the body cap", envelope("", operation + std::string(kRequestLimits.body_bytes, ' ')),
       EnvelopeProblem::too_large},
      // Whatever the declaration names, the envelope is read as the UTF-8 that was counted.
      {"an EBCDIC envelope", ebcdic("<?xml version=\"1.0\" encoding=\"IBM037\"?>" + envelope("", operation)),
       EnvelopeProblem::not_xml},
      {"a UTF-7 envelope with its markup encoded",
       "<?xml version=\"1.0\" encoding=\"UTF-7\"?>+ADw-s:Envelope xmlns:s=\"" + std::string(ns::kEnvelope) +
           "\"+AD4-+ADw-s:Body+AD4-+ADw-a/+AD4-+ADw-/s:Body+AD4-+ADw-/s:Envelope+AD4-",
       EnvelopeProblem::not_xml},
      {"an ASCII envelope that declares Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
                                                        envelope("", operation),
       EnvelopeProblem::none},
      {"a UTF-8 envelope that declares Latin-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
           envelope("", "<GetUsers xmlns=\"http://www.onvif.org/ver10/device/wsdl\">\xC3\xA9</GetUsers>"),
       EnvelopeProblem::none},
      {"Latin-1 that declares Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
                                            envelope("", "<GetUsers xmlns=\"http://www.onvif.org/ver10/device/wsdl\">\xE9</GetUsers>"),
       EnvelopeProblem::not_xml},
      {"too many attributes on one element",
       envelope("", "<GetUsers xmlns=\"http://www.onvif.org/ver10/device/wsdl\"" +
                        attributes(kRequestLimits.attributes_per_element) + "/>"),
       EnvelopeProblem::too_large},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new request for every case, so an operation found in one can't be mistaken for the result
    // of the next.
    SoapRequest request;
    EXPECT_EQ(read_envelope(c.text, request), c.expected);
  }

  // The table compares only the problem returned; here the operation itself is checked, by
  // namespace and by name, since a handler is of no use if the wrong element was picked.
  SoapRequest request;
  ASSERT_EQ(read_envelope(envelope("", operation), request), EnvelopeProblem::none);
  EXPECT_EQ(namespace_of(request.operation), ns::kDevice);
  EXPECT_EQ(name_of(request.operation), "GetUsers");
}

// A thread's parser keeps the names it has read from one document to the next, up to a
// bound: a client naming new elements in every request grows nothing for long.
TEST(ParseXml, TheNamesAThreadKeepsStayBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator counts memory its own way";
#else
  // Two hundred element names numbered from the given start. Calls whose starts are 200 apart
  // share none of them, so every document brings only new names.
  const auto document = [](int first) {
    std::string body;
    for (int i = first; i < first + 200; ++i) body += "<n" + std::to_string(i) + "/>";
    return envelope("", "<GetUsers>" + body + "</GetUsers>");
  };
  // Parsed before the first measurement, so that what the thread's parser sets up once is not
  // counted as growth.
  ASSERT_NE(parse_xml(document(0)), nullptr);
  const std::size_t before = mallinfo2().uordblks;
  // These rounds bring 199,800 new names, n200 to n199999, whose characters alone come to
  // 1,288,200 bytes. That is more than the 1,048,576 allowed below, so a parser that kept them all
  // would fail even before its own bookkeeping is counted.
  for (int i = 1; i < 1000; ++i) ASSERT_NE(parse_xml(document(200 * i)), nullptr);
  EXPECT_LT(mallinfo2().uordblks, before + 1024 * 1024) << "from " << before;
#endif
}

TEST(FaultForStatus, GivesTheDeviceServiceFaultOfEachLibraryResult) {
  // The views point at string literals, which outlive the table. An empty detail stands for a
  // fault with no third level.
  struct Case {
    LibraryCall call;
    gint status;
    std::string_view code, subcode, detail;
  };
  // The call matters as much as the status: a missing password is ter:Password when creating a
  // user but ter:PasswordTooWeak when changing one, and an invalid argument is a short user name
  // only on a create. The sender is blamed for what it asked for, the receiver for what the device
  // could not do, such as a failed write or a full user list. The last row's 99 is a status that
  // no other row names, and it still ends in the general ter:Action.
  const Case cases[] = {
      {LibraryCall::create_users, WSSECURITY_UH_ERROR_USERNAME_CLASH, "env:Sender",
       "ter:OperationProhibited", "ter:UsernameClash"},
      {LibraryCall::create_users, WSSECURITY_UH_ERROR_TOO_MANY_USERS, "env:Receiver", "ter:Action",
       "ter:TooManyUsers"},
      {LibraryCall::create_users, WSSECURITY_UH_ERROR_USERNAME_TOO_LONG, "env:Sender",
       "ter:OperationProhibited", "ter:UsernameTooLong"},
      {LibraryCall::create_users, WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG, "env:Sender",
       "ter:OperationProhibited", "ter:PasswordTooLong"},
      {LibraryCall::create_users, WSSECURITY_UH_ERROR_PASSWORD_MISSING, "env:Sender",
       "ter:OperationProhibited", "ter:Password"},
      {LibraryCall::set_user, WSSECURITY_UH_ERROR_PASSWORD_MISSING, "env:Sender",
       "ter:OperationProhibited", "ter:PasswordTooWeak"},
      {LibraryCall::create_users, WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED, "env:Sender",
       "ter:OperationProhibited", "ter:AnonymousNotAllowed"},
      {LibraryCall::create_users, WSSECURITY_UH_ERROR_MISSING_ARGUMENT, "env:Sender",
       "ter:InvalidArgs", ""},
      // The host refuses a level outside tt:UserLevel itself: the library's invalid
      // argument on a create is the empty user name.
      {LibraryCall::create_users, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, "env:Sender",
       "ter:OperationProhibited", "ter:UsernameTooShort"},
      {LibraryCall::set_user, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, "env:Sender",
       "ter:InvalidArgVal", ""},
      {LibraryCall::set_user, WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG, "env:Sender",
       "ter:OperationProhibited", "ter:PasswordTooLong"},
      {LibraryCall::set_user, WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED, "env:Sender",
       "ter:OperationProhibited", "ter:AnonymousNotAllowed"},
      // A code outside a call's list of faults cannot come from it; it still gets a fault.
      {LibraryCall::delete_users, WSSECURITY_UH_ERROR_USERNAME_CLASH, "env:Sender",
       "ter:InvalidArgVal", ""},
      {LibraryCall::create_users, WSSECURITY_UH_ERROR, "env:Receiver", "ter:Action", ""},
      {LibraryCall::delete_users, WSSECURITY_UH_ERROR_USER_NOT_FOUND, "env:Sender",
       "ter:InvalidArgVal", "ter:UsernameMissing"},
      {LibraryCall::set_user, WSSECURITY_UH_ERROR_USER_NOT_FOUND, "env:Sender", "ter:InvalidArgVal",
       "ter:UsernameMissing"},
      {LibraryCall::set_user, WSSECURITY_UH_ERROR_WRITE_FAILED, "env:Receiver", "ter:Action", ""},
      {LibraryCall::set_access_policy, WSSECURITY_UH_ERROR_INVALID_POLICY, "env:Sender",
       "ter:InvalidArgs", "ter:PolicyFormat"},
      {LibraryCall::set_access_policy, WSSECURITY_UH_ERROR_MISSING_ARGUMENT, "env:Sender",
       "ter:InvalidArgs", ""},
      {LibraryCall::set_access_policy, WSSECURITY_UH_ERROR_NO_SPACE, "env:Receiver",
       "ter:OutofMemory", ""},
      {LibraryCall::get_access_policy, WSSECURITY_UH_ERROR_POLICY_NOT_FOUND, "env:Receiver",
       "ter:Action", "ter:EmptyPolicy"},
      {LibraryCall::get_access_policy, 99, "env:Receiver", "ter:Action", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    const FaultText &text = describe(fault_for_status(c.call, c.status));
    EXPECT_EQ(text.code, c.code);
    EXPECT_EQ(text.subcode, c.subcode);
    EXPECT_EQ(text.detail, c.detail);
  }
}

TEST(WriteFault, ReplacesTheBodyWithASoapFault) {
  SoapResponse response;
  // Part of a normal answer is put in first, as when a handler fails halfway, so that the test can
  // tell a body that was replaced from one that was added to.
  response.add(response.body(), Ns::tds, "GetUsersResponse");
  write_fault(response, Fault::too_many_users);
  const std::string text = response.serialize();
  EXPECT_EQ(text.find("GetUsersResponse"), std::string::npos);
  // The expected text runs unbroken from the opening to the closing of the fault, so it also fixes
  // the nesting: ter:TooManyUsers sits in a Subcode inside that of ter:Action, and the reason
  // follows the whole code.
  EXPECT_NE(text.find("<env:Fault><env:Code><env:Value>env:Receiver</env:Value><env:Subcode>"
                      "<env:Value>ter:Action</env:Value><env:Subcode><env:Value>ter:TooManyUsers"
                      "</env:Value></env:Subcode></env:Subcode></env:Code><env:Reason>"
                      "<env:Text xml:lang=\"en\">Maximum number of supported users exceeded."
                      "</env:Text></env:Reason></env:Fault>"),
            std::string::npos)
      << text;
  // The HTTP status follows the side at fault: 500 for the receiver's full list. A refused
  // authorization carried as a SOAP fault is 400, not 401.
  EXPECT_EQ(http_status(Fault::too_many_users), 500u);
  EXPECT_EQ(http_status(Fault::not_authorized), 400u);
}

// The answers are written by the host, not by libxml2: byte for byte what libxml2 writes
// for the same elements, whatever their texts hold.
TEST(SoapResponse, WritesWhatLibxml2WritesForTheSameElements) {
  // libxml2 takes unsigned characters and finds the end of a text by its NUL. The namespace
  // constants are passed by their data pointer alone, so they must stay backed by literals that
  // end in one.
  const auto x = [](const char *text) { return reinterpret_cast<const xmlChar *>(text); };
  // Each text tries a different rule of escaping: markup and quotes, which are treated differently
  // in attributes and in text, then white space, control characters, bytes that are not UTF-8,
  // valid characters of two and three bytes, and the end mark of CDATA. "&amp; &#13;" looks
  // escaped already and must be escaped again, as it is only text.
  const char *const texts[] = {"<a&b>",        "a\"d'e",     "tab\there\nnl\rcr", "ctl\x01x\x1f",
                               "bad\xff\xfeutf", "ok\xc3\xa9",  "\xe2\x80\xa8ls",  "]]>",
                               "\x7f",          "&amp; &#13;", "plain"};
  SoapResponse response;
  XmlDoc doc(xmlNewDoc(x("1.0")));
  xmlNode *envelope = xmlNewDocNode(doc.get(), nullptr, x("Envelope"), nullptr);
  xmlDocSetRootElement(doc.get(), envelope);
  // A declaration hangs on an element, so the envelope is created without a namespace and gets its
  // own further down. The declarations are written in the order they are added, which has to be
  // the order the host uses, env, tds, trt, tt, ter, or the byte comparison fails.
  xmlNs *env = xmlNewNs(envelope, x(ns::kEnvelope.data()), x("env"));
  xmlNewNs(envelope, x(ns::kDevice.data()), x("tds"));
  xmlNewNs(envelope, x(ns::kMedia.data()), x("trt"));
  xmlNs *tt = xmlNewNs(envelope, x(ns::kSchema.data()), x("tt"));
  xmlNewNs(envelope, x(ns::kError.data()), x("ter"));
  xmlSetNs(envelope, env);
  // The Text variant takes its content literally. xmlNewChild would read entity references in it,
  // and the "&amp; &#13;" text would no longer be the same on both sides.
  xmlNode *body = xmlNewTextChild(envelope, env, x("Body"), nullptr);

  const SoapResponse::Node list = response.add(response.body(), Ns::tt, "List");
  xmlNode *expected_list = xmlNewTextChild(body, tt, x("List"), nullptr);
  // The two trees grow in step, element by element and attribute by attribute. Attributes are
  // written in the order they are set, so token must come before fixed on both sides.
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    const SoapResponse::Node value = response.add(list, Ns::tt, "Value", text);
    response.set_attribute(value, "token", text);
    response.set_attribute(value, "fixed", "true");
    xmlNode *expected = xmlNewTextChild(expected_list, tt, x("Value"), x(text));
    xmlSetProp(expected, x("token"), x(text));
    xmlSetProp(expected, x("fixed"), x("true"));
  }
  // No text at all, which libxml2 writes as a self-closing tag; the host must not write an opening
  // and a closing tag instead.
  response.add(list, Ns::tt, "Empty");
  xmlNewTextChild(expected_list, tt, x("Empty"), nullptr);
  // The host takes the prefixed name as it stands, while libxml2 sets the attribute through its
  // built-in xml namespace. That prefix needs no declaration, so none may appear in either output.
  response.set_attribute(response.add(response.body(), Ns::env, "Text", "en"), "xml:lang", "en");
  xmlNodeSetLang(xmlNewTextChild(body, env, x("Text"), x("en")), x("en"));

  xmlChar *written = nullptr;
  int size = 0;
  // Dumped without indentation. The buffer belongs to libxml2, so it is copied by its size and
  // then released with xmlFree.
  xmlDocDumpMemoryEnc(doc.get(), &written, &size, "UTF-8");
  const std::string libxml2(reinterpret_cast<const char *>(written), static_cast<std::size_t>(size));
  xmlFree(written);
  EXPECT_EQ(response.serialize(), libxml2);
  // Looks at the reference itself: equality alone would not show that the elements and both
  // attributes were really there, with the markup characters escaped in the value and in the text.
  EXPECT_NE(libxml2.find("<tt:Value token=\"&lt;a&amp;b&gt;\" fixed=\"true\">&lt;a&amp;b&gt;</tt:Value>"),
            std::string::npos);

  // A body emptied for a fault is empty whatever it held.
  response.clear_body();
  // The response stays usable after clearing: the envelope still closes properly, the body shrinks
  // to a self-closing tag, and the final newline that libxml2 puts after a document is kept.
  EXPECT_NE(response.serialize().find("<env:Body/></env:Envelope>\n"), std::string::npos);
}

}  // namespace
}  // namespace wsuh::onvif
