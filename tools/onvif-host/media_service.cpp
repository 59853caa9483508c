// SPDX-License-Identifier: MIT
// The ONVIF media service: one profile of one video source, and the URIs whose access the
// URL policy decides.
#include <string>

#include "tools/onvif-host/operations.h"
#include "tools/onvif-host/picture.h"
#include "tools/onvif-host/url_access.h"

namespace wsuh::onvif {
namespace {

// Answers the media service's requests with fixed descriptions of one profile and one video
// source. Each operation adds its response element to the SOAP body and fills it through the
// shared helpers, returning nullopt on success or a Fault. Those that take a ProfileToken check it
// before they add anything, so a fault leaves no half-built answer behind. Only the URIs vary,
// with the request context. The tokens are shared constants because clients use them to match one
// answer with another.
constexpr char kProfileToken[] = "profile_1";
constexpr char kVideoSourceToken[] = "video_source_1";

SoapResponse::Node answer(SoapResponse &response, const char *name) {
  return response.add(response.body(), Ns::trt, name);
}

void add_resolution(SoapResponse &response, SoapResponse::Node parent) {
  SoapResponse::Node resolution = response.add(parent, Ns::tt, "Resolution");
  response.add(resolution, Ns::tt, "Width", std::to_string(kPictureWidth));
  response.add(resolution, Ns::tt, "Height", std::to_string(kPictureHeight));
}

// The one profile, as trt:Profiles of GetProfiles or trt:Profile of GetProfile.
void add_profile(SoapResponse &response, SoapResponse::Node parent, const char *element) {
  SoapResponse::Node profile = response.add(parent, Ns::trt, element);
  response.set_attribute(profile, "token", kProfileToken);
  response.set_attribute(profile, "fixed", "true");
  response.add(profile, Ns::tt, "Name", "Main");

  SoapResponse::Node source = response.add(profile, Ns::tt, "VideoSourceConfiguration");
  response.set_attribute(source, "token", "video_source_config_1");
  response.add(source, Ns::tt, "Name", "Camera");
  response.add(source, Ns::tt, "UseCount", "1");
  response.add(source, Ns::tt, "SourceToken", kVideoSourceToken);
  SoapResponse::Node bounds = response.add(source, Ns::tt, "Bounds");
  response.set_attribute(bounds, "x", "0");
  response.set_attribute(bounds, "y", "0");
  response.set_attribute(bounds, "width", std::to_string(kPictureWidth));
  response.set_attribute(bounds, "height", std::to_string(kPictureHeight));

  SoapResponse::Node encoder = response.add(profile, Ns::tt, "VideoEncoderConfiguration");
  response.set_attribute(encoder, "token", "video_encoder_config_1");
  response.add(encoder, Ns::tt, "Name", "H264");
  response.add(encoder, Ns::tt, "UseCount", "1");
  response.add(encoder, Ns::tt, "Encoding", "H264");
  add_resolution(response, encoder);
  response.add(encoder, Ns::tt, "Quality", "5");
  SoapResponse::Node rate = response.add(encoder, Ns::tt, "RateControl");
  response.add(rate, Ns::tt, "FrameRateLimit", "25");
  response.add(rate, Ns::tt, "EncodingInterval", "1");
  response.add(rate, Ns::tt, "BitrateLimit", "2048");
  SoapResponse::Node h264 = response.add(encoder, Ns::tt, "H264");
  response.add(h264, Ns::tt, "GovLength", "50");
  response.add(h264, Ns::tt, "H264Profile", "Main");
  SoapResponse::Node multicast = response.add(encoder, Ns::tt, "Multicast");
  SoapResponse::Node address = response.add(multicast, Ns::tt, "Address");
  response.add(address, Ns::tt, "Type", "IPv4");
  response.add(address, Ns::tt, "IPv4Address", "0.0.0.0");
  response.add(multicast, Ns::tt, "Port", "0");
  response.add(multicast, Ns::tt, "TTL", "0");
  response.add(multicast, Ns::tt, "AutoStart", "false");
  response.add(encoder, Ns::tt, "SessionTimeout", "PT60S");
}

// A request without a ProfileToken is treated like one that names an unknown profile, and the
// callers answer both with Fault::no_profile.
bool known_profile(const xmlNode *request) {
  const auto token = child_text(request, ns::kMedia, "ProfileToken");
  return token && collapse_ends(*token) == kProfileToken;
}

void add_media_uri(SoapResponse &response, SoapResponse::Node parent, const std::string &uri) {
  SoapResponse::Node media_uri = response.add(parent, Ns::trt, "MediaUri");
  response.add(media_uri, Ns::tt, "Uri", uri);
  response.add(media_uri, Ns::tt, "InvalidAfterConnect", "false");
  response.add(media_uri, Ns::tt, "InvalidAfterReboot", "false");
  response.add(media_uri, Ns::tt, "Timeout", "PT0S");
}

}  // namespace

void add_media_capabilities(SoapResponse &response, SoapResponse::Node parent) {
  // The device's streams are the RTSP server's, a daemon of its own, over TCP or RTSP.
  SoapResponse::Node media = response.add(parent, Ns::trt, "Capabilities");
  for (const auto &[name, value] : {std::pair{"SnapshotUri", "true"}, {"Rotation", "false"},
                                    {"VideoSourceMode", "false"}, {"OSD", "false"},
                                    {"TemporaryOSDText", "false"}, {"EXICompression", "false"}})
    response.set_attribute(media, name, value);
  response.set_attribute(response.add(media, Ns::trt, "ProfileCapabilities"),
                         "MaximumNumberOfProfiles", "1");
  SoapResponse::Node streaming = response.add(media, Ns::trt, "StreamingCapabilities");
  for (const auto &[name, value] :
       {std::pair{"RTPMulticast", "false"}, {"RTP_TCP", "true"}, {"RTP_RTSP_TCP", "true"},
        {"NonAggregateControl", "false"}, {"NoRTSPStreaming", "false"}})
    response.set_attribute(streaming, name, value);
}

std::optional<Fault> get_media_service_capabilities(const RequestContext &, const xmlNode *,
                                                    SoapResponse &response) {
  add_media_capabilities(response, answer(response, "GetServiceCapabilitiesResponse"));
  return std::nullopt;
}

std::optional<Fault> get_profiles(const RequestContext &, const xmlNode *, SoapResponse &response) {
  // The list has a single entry, matching the MaximumNumberOfProfiles of 1 in the capabilities.
  add_profile(response, answer(response, "GetProfilesResponse"), "Profiles");
  return std::nullopt;
}

std::optional<Fault> get_profile(const RequestContext &, const xmlNode *request,
                                 SoapResponse &response) {
  // Checked before answer() is called, so that the fault is not joined by an empty response
  // element.
  if (!known_profile(request)) return Fault::no_profile;
  add_profile(response, answer(response, "GetProfileResponse"), "Profile");
  return std::nullopt;
}

std::optional<Fault> get_video_sources(const RequestContext &, const xmlNode *,
                                       SoapResponse &response) {
  SoapResponse::Node source = response.add(answer(response, "GetVideoSourcesResponse"), Ns::trt, "VideoSources");
  response.set_attribute(source, "token", kVideoSourceToken);
  response.add(source, Ns::tt, "Framerate", "25");
  add_resolution(response, source);
  return std::nullopt;
}

std::optional<Fault> get_stream_uri(const RequestContext &context, const xmlNode *request,
                                    SoapResponse &response) {
  if (!known_profile(request)) return Fault::no_profile;
  // The port is the RTSP server's from the settings, not the one this host serves on.
  add_media_uri(response, answer(response, "GetStreamUriResponse"),
                context.uri("rtsp", context.settings.rtsp_port, kStreamPath));
  return std::nullopt;
}

std::optional<Fault> get_snapshot_uri(const RequestContext &context, const xmlNode *request,
                                      SoapResponse &response) {
  if (!known_profile(request)) return Fault::no_profile;
  // Unlike the stream, the snapshot is served over HTTP, so its URI takes the context's own port.
  add_media_uri(response, answer(response, "GetSnapshotUriResponse"),
                context.uri("http", context.port, kSnapshotPath));
  return std::nullopt;
}

}  // namespace wsuh::onvif
