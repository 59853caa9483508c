/* SPDX-License-Identifier: MIT */
// The ONVIF operations the host serves, keyed by operation key ("tds:GetUsers").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/onvif-host/faults.h"
#include "tools/onvif-host/settings.h"
#include "tools/onvif-host/soap.h"

namespace wsuh::onvif {

struct RequestContext {
  const Settings &settings;
  std::string host;  // the address the client reached, "[...]" around IPv6
  guint port = 0;
  // Set when the library is to start again once the request has left it.
  bool *restart_library = nullptr;

  std::string uri(std::string_view scheme, guint port, std::string_view path) const;
  std::string device_xaddr() const;
  std::string media_xaddr() const;
};

// Fills the response body, or answers the fault to send instead.
using Handler = std::optional<Fault> (*)(const RequestContext &context, const xmlNode *request,
                                         SoapResponse &response);

// nullptr for an operation the host does not implement: ter:ActionNotSupported, once the
// policy has let the caller through.
Handler find_operation(std::string_view key);

// The capabilities of each service, as its GetServiceCapabilities answers them and
// GetServices gives them: tds:Capabilities or trt:Capabilities under `parent`.
void add_device_capabilities(const RequestContext &context, SoapResponse &response,
                             SoapResponse::Node parent);
void add_media_capabilities(SoapResponse &response, SoapResponse::Node parent);

// Device service.
std::optional<Fault> get_system_date_and_time(const RequestContext &, const xmlNode *,
                                              SoapResponse &);
std::optional<Fault> get_capabilities(const RequestContext &, const xmlNode *, SoapResponse &);
std::optional<Fault> get_services(const RequestContext &, const xmlNode *, SoapResponse &);
std::optional<Fault> get_service_capabilities(const RequestContext &, const xmlNode *,
                                              SoapResponse &);
std::optional<Fault> get_device_information(const RequestContext &, const xmlNode *,
                                            SoapResponse &);
std::optional<Fault> get_users(const RequestContext &, const xmlNode *, SoapResponse &);
std::optional<Fault> create_users(const RequestContext &, const xmlNode *, SoapResponse &);
std::optional<Fault> delete_users(const RequestContext &, const xmlNode *, SoapResponse &);
std::optional<Fault> set_user(const RequestContext &, const xmlNode *, SoapResponse &);
std::optional<Fault> get_access_policy(const RequestContext &, const xmlNode *, SoapResponse &);
std::optional<Fault> set_access_policy(const RequestContext &, const xmlNode *, SoapResponse &);
std::optional<Fault> system_reboot(const RequestContext &, const xmlNode *, SoapResponse &);

// Media service.
std::optional<Fault> get_media_service_capabilities(const RequestContext &, const xmlNode *,
                                                    SoapResponse &);
std::optional<Fault> get_profiles(const RequestContext &, const xmlNode *, SoapResponse &);
std::optional<Fault> get_profile(const RequestContext &, const xmlNode *, SoapResponse &);
std::optional<Fault> get_video_sources(const RequestContext &, const xmlNode *, SoapResponse &);
std::optional<Fault> get_stream_uri(const RequestContext &, const xmlNode *, SoapResponse &);
std::optional<Fault> get_snapshot_uri(const RequestContext &, const xmlNode *, SoapResponse &);

}  // namespace wsuh::onvif
