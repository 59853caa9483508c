/* SPDX-License-Identifier: MIT */
// The web services whose requests the host puts to the access policy, by the XML
// namespace of the request's body element, with the prefix of their operation keys. A
// daemon carries such a table of its own: the library keeps its namespace table inside.
// These are the ONVIF and OASIS services a client of ONVIF sends; a body in any other
// namespace is an action the host does not know.
#pragma once

#include <array>
#include <string_view>

namespace wsuh::onvif {

struct Service {
  std::string_view ns;
  std::string_view prefix;
};

inline constexpr std::array<Service, 13> kServices = {{
    {"http://www.onvif.org/ver10/analytics/wsdl", "tan"},
    {"http://www.onvif.org/ver10/device/wsdl", "tds"},
    {"http://www.onvif.org/ver10/events/wsdl", "tev"},
    {"http://docs.oasis-open.org/wsn/b-2", "wsnt"},
    {"http://www.onvif.org/ver10/imaging/wsdl", "timg"},
    {"http://www.onvif.org/ver10/media/wsdl", "trt"},
    {"http://www.onvif.org/ver10/ptz/wsdl", "tptz"},
    {"http://www.onvif.org/ver10/accesscontrol/wsdl", "tac"},
    {"http://www.onvif.org/ver10/user/wsdl", "udb"},
    {"http://www.onvif.org/ver10/doorcontrol/wsdl", "tdc"},
    {"http://www.onvif.org/ver10/idpoint/wsdl", "tid"},
    {"http://www.onvif.org/ver10/schedule/wsdl", "sch"},
    {"http://www.onvif.org/ver10/remote/wsdl", "trs"},
}};

// The prefix of the service with this namespace, byte for byte; empty for none.
constexpr std::string_view service_prefix(std::string_view ns) {
  for (const Service &service : kServices)
    if (service.ns == ns) return service.prefix;
  return {};
}

}  // namespace wsuh::onvif
