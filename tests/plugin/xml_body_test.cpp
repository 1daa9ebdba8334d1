// qv_xml_body: the part of a core document after its XML declaration.
#include <gtest/gtest.h>

#include <string>

#include "plugin/qvxml.h"

namespace {

// Runs qv_xml_body over a table of documents and checks that the pointer and length it returns
// mark a slice of the input itself.
TEST(XmlBody, SkipsOnlyAnXmlDeclaration) {
  struct Case {
    std::string document;
    std::string body;
  };
  const Case cases[] = {
      {"<?xml ?><Quor Delta=\"0\"/>", "<Quor Delta=\"0\"/>"},
      {"<?xml version=\"1.0\"?>\n  <a/>", "<a/>"},
      {"<?xml?><a/>", "<a/>"},
      {"<a/>", "<a/>"},                                                            // no declaration
      {"<?xml-stylesheet href=\"x\"?><a/>", "<?xml-stylesheet href=\"x\"?><a/>"},  // not one
      {"<?xml <a/>", ""},                                                          // never ends
      {"", ""},
  };
  for (const Case& c : cases) {
    // No case has a body of 99 bytes, so a call that leaves length unset fails.
    size_t length = 99;
    const char* body = qv_xml_body(c.document.data(), c.document.size(), &length);
    EXPECT_EQ(std::string(body, length), c.body) << c.document;
    // Holds for empty bodies too: the pointer must still lie within the document or at its end.
    EXPECT_GE(body, c.document.data());
    EXPECT_LE(body + length, c.document.data() + c.document.size());
  }
  // A null document gives null back, with length set to 0.
  size_t length = 99;
  EXPECT_EQ(qv_xml_body(nullptr, 0, &length), nullptr);
  EXPECT_EQ(length, 0u);
}

}  // namespace
