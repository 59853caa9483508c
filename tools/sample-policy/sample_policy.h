/* SPDX-License-Identifier: MIT */
// The sample device's default access policy, made from ONVIF's documents: a group for
// each of the services below, each operation of its WSDL with the mask of the access
// class its document gives it; the groups of the other services come from the policy
// file as it is.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wsuh::sample_policy {

// A service whose group is made: its WSDL and the DocBook document that classes its
// operations.
struct ServiceTexts {
  std::string wsdl_name;  // for messages: "devicemgmt.wsdl"
  std::string wsdl;
  std::string document_name;  // "Core.xml"
  std::string document;
  // The document's chapter about another service (Core's on events), or "".
  std::string other_service_chapter;
};

// An operation that a WSDL declares and its document does not class; the class given.
struct ClassDecision {
  std::string_view ns;
  std::string_view operation;
  std::string_view access_class;
};

struct Sources {
  std::string class_table_name;  // the document with the table "Default Access Policy Definition"
  std::string class_table;
  std::vector<ServiceTexts> services;
  std::span<const ClassDecision> decisions;
};

// The classes this device gives the operations that devicemgmt.wsdl still declares and
// ONVIF has since removed from Core.
std::span<const ClassDecision> removed_operation_classes();

// The documents in `directory` (a copy of ONVIF's tree: doc/, wsdl/), for the device and
// media services, with removed_operation_classes().
bool load_sources(const std::string &directory, Sources &sources, std::string &error);

// The policy file: `current` (a policy file, or "") gives the groups of the other
// services. false with `error` when the documents and the decisions do not give every
// operation exactly one class, or a class is not in the table.
bool make_policy(const Sources &sources, std::string_view current, std::string &policy,
                 std::string &error);

}  // namespace wsuh::sample_policy
