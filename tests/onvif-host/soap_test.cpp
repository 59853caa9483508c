// The host's SOAP envelope reading and its faults.
#include <gtest/gtest.h>

#include <string>

#include <wssecurity_uh.h>

#include "tools/onvif-host/faults.h"
#include "tools/onvif-host/soap.h"

namespace wsuh::onvif {
namespace {

std::string envelope(const std::string &header, const std::string &body,
                     const std::string &ns = std::string(ns::kEnvelope)) {
  return "<s:Envelope xmlns:s=\"" + ns + "\">" + header + "<s:Body>" + body +
         "</s:Body></s:Envelope>";
}

TEST(ReadEnvelope, FindsTheOperationAndTellsWhatStopsARequest) {
  struct Case {
    const char *what;
    std::string text;
    EnvelopeProblem expected;
  };
  const std::string operation = "<GetUsers xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";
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
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SoapRequest request;
    EXPECT_EQ(read_envelope(c.text, request), c.expected);
  }

  SoapRequest request;
  ASSERT_EQ(read_envelope(envelope("", operation), request), EnvelopeProblem::none);
  EXPECT_EQ(namespace_of(request.operation), ns::kDevice);
  EXPECT_EQ(name_of(request.operation), "GetUsers");
}

TEST(FaultForStatus, GivesTheDeviceServiceFaultOfEachLibraryResult) {
  struct Case {
    LibraryCall call;
    gint status;
    std::string_view code, subcode, detail;
  };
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
      {LibraryCall::create_users, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, "env:Sender",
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
  response.add(response.body(), Ns::tds, "GetUsersResponse");
  write_fault(response, Fault::too_many_users);
  const std::string text = response.serialize();
  EXPECT_EQ(text.find("GetUsersResponse"), std::string::npos);
  EXPECT_NE(text.find("<env:Fault><env:Code><env:Value>env:Receiver</env:Value><env:Subcode>"
                      "<env:Value>ter:Action</env:Value><env:Subcode><env:Value>ter:TooManyUsers"
                      "</env:Value></env:Subcode></env:Subcode></env:Code><env:Reason>"
                      "<env:Text xml:lang=\"en\">Maximum number of supported users exceeded."
                      "</env:Text></env:Reason></env:Fault>"),
            std::string::npos)
      << text;
  EXPECT_EQ(http_status(Fault::too_many_users), 500u);
  EXPECT_EQ(http_status(Fault::not_authorized), 400u);
}

TEST(SoapResponse, EscapesText) {
  SoapResponse response;
  response.add(response.body(), Ns::tt, "Username", "<a&b>");
  EXPECT_NE(response.serialize().find("<tt:Username>&lt;a&amp;b&gt;</tt:Username>"),
            std::string::npos);
}

}  // namespace
}  // namespace wsuh::onvif
