/* SPDX-License-Identifier: MIT */
// What the sample policy takes from ONVIF's documents: the access class of each
// operation, and the user levels each class is open to, from the DocBook documents; the
// operations and namespace of a service, from its WSDL.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>
#include <vector>

namespace wsuh::sample_policy {

// An operation's section as the document has it: the class is the text of its
// <para role="access">, the title names the operation, at times in words ("Get users").
struct DocumentedClass {
  std::string chapter;  // the title of the chapter the section is in
  std::string title;
  std::string access_class;  // "READ_SYSTEM"
};

// One row of the table "Default Access Policy Definition": a class and the mask of the
// levels it is open to (internal level bits).
struct ClassLevels {
  std::string access_class;
  guint32 mask = 0;
};

struct DocBookFacts {
  std::vector<DocumentedClass> classes;  // in document order
  std::vector<ClassLevels> levels;       // empty when the document has no such table
};

bool read_docbook(std::string_view text, DocBookFacts &facts, std::string &error);

struct ServiceOperations {
  std::string target_namespace;
  std::vector<std::string> operations;  // of its port types, in document order
};

bool read_wsdl(std::string_view text, ServiceOperations &service, std::string &error);

// Whether a section title names the operation: the same letters, spaces and case aside.
bool title_names(std::string_view title, std::string_view operation);

}  // namespace wsuh::sample_policy
