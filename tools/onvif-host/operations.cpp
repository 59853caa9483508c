// SPDX-License-Identifier: MIT
#include "tools/onvif-host/operations.h"

#include <array>

namespace wsuh::onvif {
namespace {

// Finds the handler for a request by its operation key and builds the absolute service addresses a
// response gives out. find_operation() walks a constant table from the top, comparing keys byte
// for byte, so it needs no lock. The address methods all go through RequestContext::uri(), which
// joins the parts as they stand.
struct Operation {
  std::string_view key;
  Handler handler;
};

// The count is part of the type: a nineteenth entry does not compile until it is raised, and a
// count too high leaves entries with an empty key and a null handler.
constexpr std::array<Operation, 18> kOperations = {{
    {"tds:GetSystemDateAndTime", get_system_date_and_time},
    {"tds:GetCapabilities", get_capabilities},
    {"tds:GetServices", get_services},
    {"tds:GetServiceCapabilities", get_service_capabilities},
    {"tds:GetDeviceInformation", get_device_information},
    {"tds:GetUsers", get_users},
    {"tds:CreateUsers", create_users},
    {"tds:DeleteUsers", delete_users},
    {"tds:SetUser", set_user},
    {"tds:GetAccessPolicy", get_access_policy},
    {"tds:SetAccessPolicy", set_access_policy},
    {"tds:SystemReboot", system_reboot},
    {"trt:GetServiceCapabilities", get_media_service_capabilities},
    {"trt:GetProfiles", get_profiles},
    {"trt:GetProfile", get_profile},
    {"trt:GetVideoSources", get_video_sources},
    {"trt:GetStreamUri", get_stream_uri},
    {"trt:GetSnapshotUri", get_snapshot_uri},
}};

}  // namespace

std::string RequestContext::uri(std::string_view scheme, guint uri_port,
                                std::string_view path) const {
  // Nothing is put between port and path, so `path` must bring its own leading slash.
  return std::string(scheme) + "://" + host + ":" + std::to_string(uri_port) + std::string(path);
}

std::string RequestContext::device_xaddr() const {
  return uri("http", port, "/onvif/device_service");
}
std::string RequestContext::media_xaddr() const {
  return uri("http", port, "/onvif/media_service");
}

Handler find_operation(std::string_view key) {
  for (const Operation &operation : kOperations)
    if (operation.key == key) return operation.handler;
  return nullptr;
}

}  // namespace wsuh::onvif
