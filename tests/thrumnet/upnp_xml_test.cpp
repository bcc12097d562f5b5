// The XML reader against xmllint's XPath evaluation, and its content readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "thrumnet/proto/xmlparse.h"

namespace {

// " 725 " gives first = 1 and a last position of 3, so 3 characters. Text of nothing but white
// space has to be caught early, because substr would throw on npos.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The reader's path as XPath over the names as written: the first match at every level, "%*:"
// as any prefix.
std::string ToXPath(const std::string& path) {
  std::string xpath;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('.', start);
    // The last name has no dot after it and runs to the end of the path.
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    if (name.rfind("%*:", 0) == 0) {
      xpath += "/*[substring-after(name(),':')='" + name.substr(3) + "'][1]";
    } else {
      xpath += "/*[name()='" + name + "'][1]";
    }
    start = end + 1;
  }
  return xpath;
}

std::string XmllintString(const std::string& document, const std::string& xpath) {
  // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
  // characters.
  char name[] = "/tmp/upnp_xml_XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, so the document is written out
  // in full before xmllint opens it.
  std::ofstream(name) << document;
  // string() of no match is an empty string, so a missing element and an empty one look alike
  // here. The XPath uses single quotes, as the shell argument stands in double ones.
  const std::string command = "xmllint --xpath \"string(" + xpath + ")\" " + name + " 2>/dev/null";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[256];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
    pclose(pipe);
  }
  unlink(name);
  return Trim(output);
}

// Holds what a simple search would trip over: a '>' inside the DOCTYPE, markup inside a comment,
// an element closed in its own tag, and a device nested in a device with the same child names.
const char kDescription[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE root [<!ENTITY unused \"x\">]>\n"
    "<root>\n"
    " <specVersion><major>1</major><minor>0</minor></specVersion>\n"
    " <URLBase>http://10.0.0.1:5000</URLBase>\n"
    " <device>\n"
    "  <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>\n"
    "  <manufacturer>Router &amp; Co</manufacturer>\n"
    "  <icon/>\n"
    "  <deviceList>\n"
    "   <device>\n"
    "    <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>\n"
    "    <!-- a comment with <b>markup</b> -->\n"
    "    <serviceList><service>\n"
    "     <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>\n"
    "     <controlURL>/ctl/IPConn</controlURL>\n"
    "    </service></serviceList>\n"
    "   </device>\n"
    "  </deviceList>\n"
    " </device>\n"
    "</root>\n";

// The error code has spaces around it, which both the reader and Trim must remove.
const char kSoapFault[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<s:Body><s:Fault><faultcode>s:Client</faultcode><detail>"
    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode> 725 </errorCode>"
    "<errorDescription>OnlyPermanentLeasesSupported</errorDescription></UPnPError>"
    "</detail></s:Fault></s:Body></s:Envelope>";

// The same envelope with another prefix, which is why the paths use "%*:" instead of a fixed one.
const char kSoapAnswer[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body><u:GetExternalIPAddressResponse xmlns:u=\"urn:x\">"
    "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"
    "</u:GetExternalIPAddressResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";

struct PathCase {
  const char* document;
  const char* path;
};

TEST(UpnpXml, FindAgreesWithXmllint) {
  const PathCase cases[] = {
      {kDescription, "root.URLBase"},
      {kDescription, "root.specVersion.minor"},
      {kDescription, "root.device.deviceType"},
      {kDescription, "root.device.manufacturer"},
      {kDescription, "root.device.deviceList.device.deviceType"},
      {kDescription, "root.device.deviceList.device.serviceList.service.controlURL"},
      {kDescription, "root.device.missing"},
      {kSoapFault, "%*:Envelope.%*:Body.%*:Fault.detail.UPnPError.errorCode"},
      {kSoapFault, "%*:Envelope.%*:Body.%*:Fault.detail.UPnPError.errorDescription"},
      {kSoapAnswer, "%*:Envelope.%*:Body.%*:GetExternalIPAddressResponse.NewExternalIPAddress"},
  };
  for (const PathCase& test : cases) {
    SCOPED_TRACE(test.path);
    const std::string expected = XmllintString(test.document, ToXPath(test.path));
    char buffer[256];
    const char* element = XmlFind(test.document, test.path);
    // The empty default terminates the buffer and gives length 0 for a missing element, so the
    // comparisons below hold for that case too.
    const int32_t written = XmlContentGetString(element, buffer, sizeof(buffer), "");
    // Works because no case names an element that exists but is empty; xmllint's output could not
    // tell that from a missing one.
    EXPECT_EQ(element == nullptr, expected.empty());
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(written, int32_t(expected.size()));
  }
}

TEST(UpnpXml, RelativePathsAndTrailingDotSearchInsideAnElement) {
  const char* device = XmlFind(kDescription, "root.device");
  ASSERT_NE(device, nullptr);
  // A leading '.' starts the search among the children of the given element, so the nested device
  // is found and not the outer one again.
  const char* nested = XmlFind(device, ".deviceList.device");
  ASSERT_NE(nested, nullptr);
  char buffer[128];
  XmlContentGetString(XmlFind(nested, ".deviceType"), buffer, sizeof(buffer), nullptr);
  EXPECT_STREQ(buffer, "urn:schemas-upnp-org:device:WANConnectionDevice:1");
  // A trailing '.' answers the content; an element closed in its own tag has none.
  const char* content = XmlFind(kDescription, "root.URLBase.");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(std::string(content, 9), "http://10");
  EXPECT_EQ(XmlFind(kDescription, "root.device.icon."), nullptr);
  EXPECT_EQ(XmlFind(kDescription, "root.device.icon.x"), nullptr);
}

TEST(UpnpXml, SkipAndNextWalkSiblings) {
  // The <a> inside <c> is a trap: walking the siblings must not enter other elements, so the walk
  // goes 1, 2, 3.
  const char list[] = "<l><a>1</a> <b/> <a x='2'>2</a><c><a>nested</a></c><a>3</a></l>";
  const char* first = XmlFind(list, "l.a");
  ASSERT_NE(first, nullptr);
  // Passes the end tag and the space after it, and stops at the next element whatever its name.
  // XmlNext goes on to the next one of the same name.
  const char* skipped = XmlSkip(first);
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(std::string(skipped, 4), "<b/>");
  char buffer[16];
  const char* second = XmlNext(first);
  XmlContentGetString(second, buffer, sizeof(buffer), nullptr);
  EXPECT_STREQ(buffer, "2");
  const char* third = XmlNext(second);
  XmlContentGetString(third, buffer, sizeof(buffer), nullptr);
  EXPECT_STREQ(buffer, "3");
  EXPECT_EQ(XmlNext(third), nullptr);
  EXPECT_EQ(XmlSkip(third), nullptr);
}

TEST(UpnpXml, EntitiesDecode) {
  struct EntityCase {
    const char* text;
    char expected;
    size_t consumed;
  };
  // The text starts after the '&', and consumed includes the ';' if there is one: "#65x" uses 3
  // characters and leaves the x. 0x141 keeps its low 8 bits, 0x41. An unknown name gives '~' and
  // consumes nothing.
  const EntityCase cases[] = {
      {"amp;", '&', 4}, {"apos;", '\'', 5}, {"quot;", '"', 5}, {"lt;", '<', 3},  {"gt;", '>', 3},
      {"#x41;", 'A', 5}, {"#65;", 'A', 4},   {"#65x", 'A', 3},  {"#x141;", 'A', 6}, {"nbsp;", '~', 0},
  };
  for (const EntityCase& test : cases) {
    SCOPED_TRACE(test.text);
    char out = 0;
    const char* after = XmlDecodeEntity(test.text, &out);
    EXPECT_EQ(out, test.expected);
    EXPECT_EQ(size_t(after - test.text), test.consumed);
  }
  char buffer[32];
  XmlContentGetString("<t>a&nbsp;b</t>", buffer, sizeof(buffer), nullptr);
  // Since the unknown entity consumed nothing, its name and ';' follow the '~' as ordinary text.
  EXPECT_STREQ(buffer, "a~nbsp;b");
}

TEST(UpnpXml, ContentReadersAndDefaults) {
  EXPECT_EQ(XmlContentGetInteger("<n> -12</n>", 7), -12);
  EXPECT_EQ(XmlContentGetInteger("<n>+42</n>", 7), 42);
  // An element without content is treated like a missing one and gives the default.
  EXPECT_EQ(XmlContentGetInteger("<n/>", 7), 7);
  EXPECT_EQ(XmlContentGetInteger(nullptr, 7), 7);
  EXPECT_EQ(XmlContentGetAddress("<a>10.0.0.1</a>", 5), 0x0A000001u);
  // An address needs four parts; three give the default and not a partial number.
  EXPECT_EQ(XmlContentGetAddress("<a>10.0.0</a>", 5), 5u);
  char buffer[8];
  // White space alone counts as no content, so the default is copied and its length returned.
  EXPECT_EQ(XmlContentGetString("<s>  </s>", buffer, sizeof(buffer), "dflt"), 4);
  EXPECT_STREQ(buffer, "dflt");
  EXPECT_EQ(XmlContentGetString(nullptr, buffer, sizeof(buffer), nullptr), -1);
  // Without a buffer the call fails, whatever the size and the default say.
  EXPECT_EQ(XmlContentGetString("<s>x</s>", nullptr, 8, "d"), -1);
  // Bounded by the buffer, terminated.
  EXPECT_EQ(XmlContentGetString("<s>abcdefghijk</s>", buffer, sizeof(buffer), nullptr), 7);
  EXPECT_STREQ(buffer, "abcdefg");
}

}  // namespace
