// SPDX-License-Identifier: MIT
// The services' capabilities, as ONVIF's device test procedures look at them: each
// service's GetServiceCapabilities gives what GetServices with capabilities gives for it,
// field by field, both answers are valid by ONVIF's schemas, and they say what the host
// does.
#include <gtest/gtest.h>

#include <glib.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/onvif-host/host_client.h"
#include "tests/onvif-host/soap_requests.h"
#include "tests/support/onvif_documents.h"
#include "tools/onvif-host/soap.h"
#include "tools/onvif-host/xml.h"

namespace wsuh::onvif {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path &path) {
  gchar *text = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &text, &size, nullptr)) return "";
  std::string contents(text, size);
  g_free(text);
  return contents;
}

void write_file(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// ONVIF's schemas as libxml2 can compile them without the network: in a directory of the
// test's own, laid out as ONVIF lays them out, with two changes to the copy there.
// onvif.xsd imports four W3C and OASIS schemas from the network; they come from small
// local stand-ins for the few of their parts it names, parts no answer of the host uses.
// And its type VideoSourceConfigurationOptionsExtension2 lets an element and a wildcard of
// the same namespace compete (an XML Schema 1.1 content model), which libxml2, an XML
// Schema 1.0 processor, refuses as not deterministic; its wildcard takes other namespaces
// only here. The device and media schemas are the ones in their WSDLs, with the WSDL's
// namespace declarations.
class OnvifSchemas {
 public:
  OnvifSchemas() {
    gchar *dir = g_dir_make_tmp("wsuh-onvif-schemas-XXXXXX", nullptr);
    root_ = dir;
    g_free(dir);
    const fs::path onvif = WSUH_ONVIF_DOCUMENTS;
    const fs::path stand_ins = WSUH_TEST_DATA_DIR "/onvif-schemas";
    std::string types = read_file(onvif / "wsdl/ver10/schema/onvif.xsd");
    const std::pair<const char *, const char *> imports[] = {
        {"https://www.w3.org/2005/05/xmlmime", "xmlmime.xsd"},
        {"https://www.w3.org/2003/05/soap-envelope", "soap-envelope.xsd"},
        {"http://docs.oasis-open.org/wsn/b-2.xsd", "b-2.xsd"},
        {"https://www.w3.org/2004/08/xop/include", "xop.xsd"},
    };
    for (const auto &[url, file] : imports)
      replace_all(types, std::string("schemaLocation=\"") + url + "\"",
                  "schemaLocation=\"" + (stand_ins / file).string() + "\"");
    const std::size_t type = types.find("<xs:complexType name=\"VideoSourceConfigurationOptionsExtension2\">");
    const std::size_t end = types.find("</xs:complexType>", type);
    std::string content = types.substr(type, end - type);
    replace_all(content, "namespace=\"##targetNamespace\"", "namespace=\"##other\"");
    types.replace(type, end - type, content);
    write_file(root_ / "ver10/schema/onvif.xsd", types);
    write_file(root_ / "ver10/schema/common.xsd", read_file(onvif / "wsdl/ver10/schema/common.xsd"));
    device_ = compile(onvif / "wsdl/ver10/device/wsdl/devicemgmt.wsdl", "ver10/device/wsdl/devicemgmt.xsd");
    media_ = compile(onvif / "wsdl/ver10/media/wsdl/media.wsdl", "ver10/media/wsdl/media.xsd");
  }
  ~OnvifSchemas() {
    for (xmlSchema *schema : {device_, media_})
      if (schema != nullptr) xmlSchemaFree(schema);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  xmlSchema *device() const { return device_; }
  xmlSchema *media() const { return media_; }

  // Every error of validating `element` against `schema`, one a line; empty when valid.
  static std::string errors(xmlSchema *schema, xmlNode *element) {
    std::string found;
    xmlSchemaValidCtxt *context = xmlSchemaNewValidCtxt(schema);
    xmlSchemaSetValidStructuredErrors(context, collect, &found);
    if (xmlSchemaValidateOneElement(context, element) != 0 && found.empty()) found = "not valid";
    xmlSchemaFreeValidCtxt(context);
    return found;
  }

 private:
  static void collect(void *found, xmlError *error) {
    if (error != nullptr && error->message != nullptr) *static_cast<std::string *>(found) += error->message;
  }

  // The WSDL's schema, saved where its import of onvif.xsd finds the copy, and compiled.
  xmlSchema *compile(const fs::path &wsdl, const std::string &saved_as) {
    XmlDoc definitions(xmlReadFile(wsdl.c_str(), nullptr, XML_PARSE_NONET));
    if (!definitions) return nullptr;
    xmlNode *root = xmlDocGetRootElement(definitions.get());
    xmlNode *schema = child_element(child_element(root, "http://schemas.xmlsoap.org/wsdl/", "types"),
                                    "http://www.w3.org/2001/XMLSchema", "schema");
    if (schema == nullptr) return nullptr;
    XmlDoc doc(xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0")));
    xmlNode *copy = xmlDocCopyNode(schema, doc.get(), 1);
    xmlDocSetRootElement(doc.get(), copy);
    // Type names in attribute values use the WSDL's prefixes.
    for (xmlNs *ns = root->nsDef; ns != nullptr; ns = ns->next)
      if (xmlSearchNs(doc.get(), copy, ns->prefix) == nullptr) xmlNewNs(copy, ns->href, ns->prefix);
    const fs::path path = root_ / saved_as;
    fs::create_directories(path.parent_path());
    xmlSaveFile(path.c_str(), doc.get());
    xmlSchemaParserCtxt *parser = xmlSchemaNewParserCtxt(path.c_str());
    xmlSchema *compiled = xmlSchemaParse(parser);
    xmlSchemaFreeParserCtxt(parser);
    return compiled;
  }

  fs::path root_;
  xmlSchema *device_ = nullptr;
  xmlSchema *media_ = nullptr;
};

const OnvifSchemas &schemas() {
  static const auto *compiled = new OnvifSchemas();
  return *compiled;
}

// Where two capability elements differ: "" when they have the same name, the same
// attributes with the same values, and the same children in the same order.
std::string difference(const xmlNode *a, const xmlNode *b, const std::string &where = "") {
  if (a == nullptr || b == nullptr) return where + ": one of them is missing";
  const std::string here = where + "/" + std::string(name_of(a));
  if (namespace_of(a) != namespace_of(b) || name_of(a) != name_of(b))
    return here + ": " + std::string(name_of(b)) + " in its place";
  const auto attributes = [](const xmlNode *node) {
    std::map<std::string, std::string> values;
    for (const xmlAttr *attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
      xmlChar *value = xmlNodeListGetString(node->doc, attribute->children, 1);
      values[reinterpret_cast<const char *>(attribute->name)] =
          value != nullptr ? reinterpret_cast<const char *>(value) : "";
      xmlFree(value);
    }
    return values;
  };
  const auto mine = attributes(a), theirs = attributes(b);
  for (const auto &[name, value] : mine) {
    const auto other = theirs.find(name);
    if (other == theirs.end()) return here + "@" + name + ": missing from the other";
    if (other->second != value) return here + "@" + name + ": " + value + " against " + other->second;
  }
  if (mine.size() != theirs.size()) return here + ": more attributes in the other";
  const xmlNode *x = first_element(a), *y = first_element(b);
  for (; x != nullptr && y != nullptr; x = xmlNextElementSibling(const_cast<xmlNode *>(x)),
                                       y = xmlNextElementSibling(const_cast<xmlNode *>(y)))
    if (std::string found = difference(x, y, here); !found.empty()) return found;
  if (x != nullptr || y != nullptr) return here + ": another number of children";
  return "";
}

class ServiceCapabilities : public HostTest {
 protected:
  // The body's answer element of a request, parsed; the document stays in `docs_`.
  xmlNode *answer(const char *path, const std::string &operation, unsigned &status) {
    const Reply reply = exchange(soap_post(path, soap_envelope("", operation)));
    status = reply.status;
    docs_.push_back(parse_xml(reply.body));
    if (!docs_.back()) return nullptr;
    xmlNode *envelope = xmlDocGetRootElement(docs_.back().get());
    return first_element(child_element(envelope, ns::kEnvelope, "Body"));
  }

  std::vector<XmlDoc> docs_;
};

TEST_F(ServiceCapabilities, EqualWhatGetServicesGivesAndAreValidByOnvifsSchemas) {
  if (const std::string missing = test::without_onvif_documents(WSUH_ONVIF_DOCUMENTS); !missing.empty())
    GTEST_SKIP() << missing;
  ASSERT_NE(schemas().device(), nullptr) << "the device service's schema does not compile";
  ASSERT_NE(schemas().media(), nullptr) << "the media service's schema does not compile";
  unsigned status = 0;
  xmlNode *services = answer("/onvif/device_service",
                             "<GetServices xmlns=\"http://www.onvif.org/ver10/device/wsdl\">"
                             "<IncludeCapability>true</IncludeCapability></GetServices>",
                             status);
  ASSERT_EQ(status, 200u);
  EXPECT_EQ(OnvifSchemas::errors(schemas().device(), services), "");

  struct Service {
    const char *path;
    std::string_view ns;
    xmlSchema *schema;
  };
  const Service cases[] = {
      {"/onvif/device_service", ns::kDevice, schemas().device()},
      {"/onvif/media_service", ns::kMedia, schemas().media()},
  };
  for (const Service &service : cases) {
    SCOPED_TRACE(service.ns);
    xmlNode *own = answer(service.path,
                          "<GetServiceCapabilities xmlns=\"" + std::string(service.ns) + "\"/>", status);
    ASSERT_EQ(status, 200u);
    ASSERT_TRUE(is_element(own, service.ns, "GetServiceCapabilitiesResponse"));
    EXPECT_EQ(OnvifSchemas::errors(service.schema, own), "");

    xmlNode *listed = nullptr;
    for (xmlNode *entry : child_elements(services, ns::kDevice, "Service"))
      if (child_text(entry, ns::kDevice, "Namespace") == std::string(service.ns))
        listed = first_element(child_element(entry, ns::kDevice, "Capabilities"));
    ASSERT_NE(listed, nullptr) << "GetServices lists no capabilities of the service";
    EXPECT_EQ(OnvifSchemas::errors(service.schema, listed), "");
    EXPECT_EQ(difference(first_element(own), listed), "");
  }
}

TEST_F(ServiceCapabilities, SayWhatTheHostDoes) {
  Settings settings;
  settings.digest_algorithms = {"MD5"};
  start(settings);
  unsigned status = 0;
  xmlNode *own = answer("/onvif/device_service",
                        "<GetServiceCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", status);
  ASSERT_EQ(status, 200u);
  const xmlNode *security = child_element(first_element(own), ns::kDevice, "Security");
  ASSERT_NE(security, nullptr);
  const std::pair<const char *, const char *> expected[] = {
      {"UsernameToken", "true"}, {"HttpDigest", "true"},        {"HashingAlgorithms", "MD5"},
      {"MaxUsers", "20"},        {"MaxUserNameLength", "64"},   {"MaxPasswordLength", "64"},
      {"AccessPolicyConfig", "true"}, {"TLS1.2", "false"},
  };
  for (const auto &[name, value] : expected) EXPECT_EQ(attribute(security, name), value) << name;
  xmlNode *media = answer("/onvif/media_service",
                          "<GetServiceCapabilities xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>", status);
  ASSERT_EQ(status, 200u);
  EXPECT_EQ(attribute(first_element(media), "SnapshotUri"), "true");
}

}  // namespace
}  // namespace wsuh::onvif
