/*
 * Finds a router by SSDP multicast, reads its XML description and sends it SOAP requests to learn
 * the external address and to query, add or delete a UDP port mapping. ProtoUpnpControl sets
 * parameters or starts a command, and repeated ProtoUpnpUpdate calls carry it on by polling for
 * the search reply or the HTTP response, which Finish evaluates. A macro is a list of commands
 * that ProtoUpnpUpdate starts one by one whenever the state is idle. The description needs a
 * discovered location, and the SOAP commands need a parsed service. All callers share one
 * reference-counted object.
 */
#include "thrumnet/proto/protoupnp.h"

#include <cstdio>
#include <cstring>

#include "platform/settings.h"
#include "thrumnet/base/netlib.h"
#include "thrumnet/base/netutil.h"
#include "thrumnet/proto/protohttp.h"
#include "thrumnet/proto/protoudp.h"
#include "thrumnet/proto/xmlparse.h"
#include "thrumnet/socket/socket.h"

namespace {

// ProtoUpnpUpdate treats kDescription and above as HTTP requests, so a new request state must come
// after it. ProtoUpnpStatus returns these numbers under stte.
enum CommandState : int32_t {
  kIdle = 0,
  kDiscover = 1,
  kDescription = 2,
  kServiceDescription = 3,
  kQueryVariable = 4,
  kExternalAddress = 5,
  kGetMapping = 6,
  kDeleteMapping = 7,
  kAddMapping = 8,
};

struct Service {
  char type[64];
  char scpdUrl[128];
  char controlUrl[128];
};

constexpr int32_t kResponseSize = 16384;
constexpr const char* kSearch =
    "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\nST:urn:schemas-upnp-org:device:WANConnectionDevice:1\r\n"
    "Man:\"ssdp:discover\"\r\nMX:3\r\n\r\n";

// A zero selector ends a list. gprt comes before aprt because its answer sets mappingExists, which
// makes aprt delete the old mapping first.
const ProtoUpnpCommand kAddMacro[] = {{NetCode("disc"), 0, 0, nullptr}, {NetCode("desc"), 0, 0, nullptr},
                                      {NetCode("gadr"), 0, 0, nullptr}, {NetCode("gprt"), 0, 0, nullptr},
                                      {NetCode("aprt"), 0, 0, nullptr}, {0, 0, 0, nullptr}};
// Repeats add, read back and delete with changing settings: the current ones, remote host 0, then
// remote host -1 with external port 0, and last external port 3000. The settings stay changed
// afterwards.
const ProtoUpnpCommand kTestMacro[] = {
    {NetCode("disc"), 0, 0, nullptr}, {NetCode("desc"), 0, 0, nullptr}, {NetCode("sdsc"), 0, 0, nullptr},
    {NetCode("gadr"), 0, 0, nullptr}, {NetCode("gprt"), 0, 0, nullptr}, {NetCode("aprt"), 0, 0, nullptr},
    {NetCode("dprt"), 0, 0, nullptr}, {NetCode("host"), 0, 0, nullptr}, {NetCode("aprt"), 0, 0, nullptr},
    {NetCode("gprt"), 0, 0, nullptr}, {NetCode("dprt"), 0, 0, nullptr}, {NetCode("host"), -1, 0, nullptr},
    {NetCode("extp"), 0, 0, nullptr}, {NetCode("aprt"), 0, 0, nullptr}, {NetCode("gprt"), 0, 0, nullptr},
    {NetCode("dprt"), 0, 0, nullptr}, {NetCode("extp"), 3000, 0, nullptr}, {NetCode("aprt"), 0, 0, nullptr},
    {NetCode("gprt"), 0, 0, nullptr}, {NetCode("dprt"), 0, 0, nullptr}, {0, 0, 0, nullptr}};

}  // namespace

struct ProtoUpnpRef {
  int32_t references;
  int32_t memGroup;
  UdpQueueRef* queue;
  ProtoHttpRef* http;
  uint32_t ownAddress;
  uint32_t discoveryTime;
  NetSockaddr ssdp;
  uint32_t flags;
  // The service that SOAP requests go to; it moves on when a service reports no external address.
  int32_t serviceIndex;
  char location[128];
  char urlBase[64];
  char udn[64];
  char device[127];
  int32_t locationFound;
  uint32_t externalAddress;
  char mappedClient[16];
  int32_t mappedPort;
  char mappedDescription[32];
  int32_t mappedEnabled;
  int32_t serviceCount;
  Service services[4];
  int32_t state;
  int32_t upnpError;
  uint32_t remoteHost;
  int32_t externalPort;
  int32_t internalPort;
  int32_t leaseDuration;
  // Borrowed, not copied: a caller's list must stay valid until its zero entry is reached.
  const ProtoUpnpCommand* macro;
  int32_t macroPosition;
  int32_t busy;
  int32_t enabled;
  // Follows the last mapping query or delete, and decides whether aprt must delete first.
  int32_t mappingExists;
  int32_t spam;
  char action[64];
  char diagnosis[64];
  char body[2048];
  char response[kResponseSize];
};

namespace {

ProtoUpnpRef* gUpnp = nullptr;

// Leaves the macro in place, so a failed command does not stop the list; later commands that lack
// what they need return -1 and are passed over. The text stays until the next failure replaces it.
void Diagnose(ProtoUpnpRef* upnp, const char* text) {
  NetStrCopy(upnp->diagnosis, text, sizeof(upnp->diagnosis));
  upnp->state = kIdle;
}

// Joins the parts with one slash, which relies on urlBase having no trailing one: with base B,
// both ctl/ip and /ctl/ip give B/ctl/ip. A url that already starts with http is taken whole.
void MakeAbsolute(const ProtoUpnpRef* upnp, const char* url, char* out, int32_t size) {
  if (NetStrNICmp(url, "http", 4) == 0) {
    NetStrCopy(out, url, size);
  } else {
    NetFormat(out, size, "%s%s%s", upnp->urlBase, url[0] == '/' ? "" : "/", url);
  }
}

void ParseSsdpReply(ProtoUpnpRef* upnp, const char* reply) {
  if (std::strncmp(reply, "HTTP", 4) != 0) return;
  if (NetStrIStr(reply, "urn:schemas-upnp-org:device:wanconnectiondevice") == nullptr) return;
  const char* location = NetStrIStr(reply, "Location:");
  if (location == nullptr) return;
  location += 9;
  while (*location > 0 && *location <= ' ') ++location;
  int32_t length = 0;
  while (length < 127 && location[length] && location[length] != '\r' && location[length] != '\n') ++length;
  NetStrCopyN(upnp->location, sizeof(upnp->location), location, length);
  // The base is everything before the first slash after the host, so a location ending in
  // host:80/desc.xml keeps its scheme and host:80. Without a path the whole location is the base.
  const char* slashes = std::strstr(upnp->location, "//");
  const char* path = slashes ? std::strchr(slashes + 2, '/') : nullptr;
  const int32_t baseLength = path ? int32_t(path - upnp->location) : int32_t(std::strlen(upnp->location));
  NetStrCopyN(upnp->urlBase, sizeof(upnp->urlBase), upnp->location, baseLength);
  upnp->locationFound = 1;
  // Ends the discovery; a reply rejected above leaves the state at kDiscover and the search goes
  // on.
  upnp->state = kIdle;
}

void ParseDescription(ProtoUpnpRef* upnp, const char* xml) {
  char text[128];
  if (XmlContentGetString(XmlFind(xml, "root.URLBase"), text, sizeof(text), nullptr) > 0) {
    NetStrCopy(upnp->urlBase, text, sizeof(upnp->urlBase));
    const int32_t length = int32_t(std::strlen(upnp->urlBase));
    // MakeAbsolute adds the slash itself, so one left here would be doubled.
    if (length > 0 && upnp->urlBase[length - 1] == '/') upnp->urlBase[length - 1] = 0;
  }
  const char* device = XmlFind(xml, "root.device");
  while (device) {
    XmlContentGetString(XmlFind(device, ".deviceType"), text, sizeof(text), "");
    if (NetStrIStr(text, "WANConnectionDevice")) break;
    // Goes down into the first nested device if there is one, otherwise on to the next sibling,
    // because a WANConnectionDevice normally sits inside other devices.
    const char* inner = XmlFind(device, ".deviceList.device");
    device = inner ? inner : XmlNext(device);
  }
  upnp->serviceCount = 0;
  if (device == nullptr) return;
  char manufacturer[64], model[64], number[64];
  XmlContentGetString(XmlFind(device, ".UDN"), upnp->udn, sizeof(upnp->udn), "");
  XmlContentGetString(XmlFind(device, ".manufacturer"), manufacturer, sizeof(manufacturer), "");
  XmlContentGetString(XmlFind(device, ".modelName"), model, sizeof(model), "");
  XmlContentGetString(XmlFind(device, ".modelNumber"), number, sizeof(number), "");
  NetFormat(upnp->device, sizeof(upnp->device), "%s %s %s", manufacturer, model, number);
  for (const char* service = XmlFind(device, ".serviceList.service"); service && upnp->serviceCount < 4;
       service = XmlNext(service)) {
    // The record is counted only at the end of the loop body, so a service skipped by continue is
    // overwritten by the next one.
    Service& record = upnp->services[upnp->serviceCount];
    XmlContentGetString(XmlFind(service, ".serviceType"), record.type, sizeof(record.type), "");
    if (NetStrIStr(record.type, "connection") == nullptr) continue;
    if (XmlContentGetString(XmlFind(service, ".controlURL"), text, sizeof(text), nullptr) <= 0) continue;
    MakeAbsolute(upnp, text, record.controlUrl, sizeof(record.controlUrl));
    XmlContentGetString(XmlFind(service, ".SCPDURL"), text, sizeof(text), "");
    MakeAbsolute(upnp, text, record.scpdUrl, sizeof(record.scpdUrl));
    upnp->serviceCount += 1;
  }
}

struct SoapArgument {
  const char* name;
  char value[32];
};

void RemoteHostText(const ProtoUpnpRef* upnp, char* out, int32_t size) {
  if (upnp->remoteHost == 0 || upnp->remoteHost == 0xFFFFFFFFu) {
    out[0] = 0;
  } else {
    NetStrCopy(out, SocketAddrToText(upnp->remoteHost), size);
  }
}

// Builds and posts one SOAP request to the service at serviceIndex, so callers must check
// serviceCount first. It returns 0 once the post has been handed to HTTP; the outcome arrives
// later in Finish under the given state.
int32_t Soap(ProtoUpnpRef* upnp, const char* action, const SoapArgument* arguments, int32_t count, int32_t state) {
  if (upnp->busy) {
    Diagnose(upnp, "a soap request is already in progress");
    return -1;
  }
  const Service& service = upnp->services[upnp->serviceIndex];
  char header[256];
  NetFormat(header, sizeof(header),
            "User-Agent: Custom/1.0\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"%s#%s\"\r\n"
            "Cache-Control: no-cache\r\n",
            service.type, action);
  ProtoHttpControl(upnp->http, NetCode("apnd"), 0, header);
  int32_t length = NetFormat(upnp->body, sizeof(upnp->body),
                             "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                             "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n <s:Body>\r\n"
                             "  <u:%s xmlns:u=\"%s\">\r\n",
                             action, service.type);
  for (int32_t index = 0; index < count; ++index) {
    length += NetFormat(upnp->body + length, int32_t(sizeof(upnp->body)) - length, "   <%s>%s</%s>\r\n",
                        arguments[index].name, arguments[index].value, arguments[index].name);
  }
  NetFormat(upnp->body + length, int32_t(sizeof(upnp->body)) - length,
            "  </u:%s>\r\n </s:Body>\r\n</s:Envelope>\r\n\r\n", action);
  NetStrCopy(upnp->action, action, sizeof(upnp->action));
  upnp->busy = 1;
  upnp->state = state;
  ProtoHttpPost(upnp->http, service.controlUrl, upnp->body, 0, 0);
  return 0;
}

int32_t SoapMapping(ProtoUpnpRef* upnp, const char* action, int32_t state, bool add) {
  // The first three arguments identify a mapping and are all that a query or delete sends, while
  // an add sends all eight, so the order here matters.
  SoapArgument arguments[8] = {{"NewRemoteHost", {}},         {"NewExternalPort", {}},
                               {"NewProtocol", "UDP"},        {"NewInternalPort", {}},
                               {"NewInternalClient", {}},     {"NewPortMappingDescription", "QY Tunnel"},
                               {"NewLeaseDuration", {}},      {"NewEnabled", {}}};
  RemoteHostText(upnp, arguments[0].value, sizeof(arguments[0].value));
  NetFormat(arguments[1].value, sizeof(arguments[1].value), "%d", upnp->externalPort);
  NetFormat(arguments[3].value, sizeof(arguments[3].value), "%d", upnp->internalPort);
  NetStrCopy(arguments[4].value, SocketAddrToText(upnp->ownAddress), sizeof(arguments[4].value));
  NetFormat(arguments[6].value, sizeof(arguments[6].value), "%d", upnp->leaseDuration);
  NetFormat(arguments[7].value, sizeof(arguments[7].value), "%d", upnp->enabled);
  return Soap(upnp, action, arguments, add ? 8 : 3, state);
}

int32_t RunCommand(ProtoUpnpRef* upnp, NetFourCC selector, int32_t value, const void* pointer) {
  const bool haveService = upnp->serviceCount > 0;
  switch (selector) {
    case NetCode("macr"):
      upnp->macro = value == int32_t(NetCode("addp"))   ? kAddMacro
                    : value == int32_t(NetCode("test")) ? kTestMacro
                                                        : static_cast<const ProtoUpnpCommand*>(pointer);
      upnp->macroPosition = 0;
      if (upnp->macro == nullptr || upnp->macro[0].selector == 0) {
        upnp->macro = nullptr;
        return -1;
      }
      // The first command runs now and the rest from ProtoUpnpUpdate, so the position already
      // points at entry 1. The state is still idle here, which lets the nested ProtoUpnpControl
      // call through.
      upnp->macroPosition = 1;
      return ProtoUpnpControl(upnp, upnp->macro[0].selector, upnp->macro[0].value, upnp->macro[0].value2,
                              upnp->macro[0].pointer);
    case NetCode("disc"):
      upnp->location[0] = upnp->urlBase[0] = upnp->udn[0] = upnp->device[0] = 0;
      upnp->locationFound = 0;
      upnp->serviceCount = 0;
      upnp->externalAddress = 0;
      // Backdated by the full interval so that the first Discover sends at once.
      upnp->discoveryTime = NetClockMs() - 15000;
      upnp->flags = 0;
      upnp->state = kDiscover;
      return 0;
    case NetCode("desc"):
      if (!upnp->locationFound) return -1;
      NetStrCopy(upnp->action, "Description", sizeof(upnp->action));
      upnp->busy = 1;
      upnp->state = kDescription;
      ProtoHttpGet(upnp->http, upnp->location, 0);
      return 0;
    case NetCode("sdsc"):
      if (!haveService) return -1;
      NetStrCopy(upnp->action, "ServiceDesc", sizeof(upnp->action));
      upnp->busy = 1;
      upnp->state = kServiceDescription;
      ProtoHttpGet(upnp->http, upnp->services[upnp->serviceIndex].scpdUrl, 0);
      return 0;
    case NetCode("gvar"): {
      if (!haveService) return -1;
      SoapArgument argument{"varName", {}};
      NetStrCopy(argument.value, pointer ? static_cast<const char*>(pointer) : "", sizeof(argument.value));
      return Soap(upnp, "QueryStateVariable", &argument, 1, kQueryVariable);
    }
    case NetCode("gadr"):
      return haveService ? Soap(upnp, "GetExternalIPAddress", nullptr, 0, kExternalAddress) : -1;
    case NetCode("ggpt"): {
      if (!haveService) return -1;
      SoapArgument argument{"NewPortMappingIndex", {}};
      NetFormat(argument.value, sizeof(argument.value), "%d", value);
      return Soap(upnp, "GetGenericPortMappingEntry", &argument, 1, kGetMapping);
    }
    case NetCode("gprt"):
      return haveService ? SoapMapping(upnp, "GetSpecificPortMappingEntry", kGetMapping, false) : -1;
    case NetCode("dprt"):
      return haveService ? SoapMapping(upnp, "DeletePortMapping", kDeleteMapping, false) : -1;
    case NetCode("aprt"):
      if (!haveService) return -1;
      if (upnp->mappingExists) {
        // The old mapping is deleted first, and in a macro the position steps back so that aprt
        // runs again after the delete. In kAddMacro aprt is entry 4, ProtoUpnpUpdate has already
        // moved on to 5, and this returns to 4. Outside a macro only the delete goes out, and the
        // caller issues aprt again.
        if (upnp->macro && upnp->macroPosition > 0) upnp->macroPosition -= 1;
        return SoapMapping(upnp, "DeletePortMapping", kDeleteMapping, false);
      }
      return SoapMapping(upnp, "AddPortMapping", kAddMapping, true);
    default:
      return -1;
  }
}

int32_t FaultCode(const char* xml) {
  return XmlContentGetInteger(XmlFind(xml, "%*:Envelope.%*:Body.%*:Fault.detail.UPnPError.errorCode"), 0);
}

void Discover(ProtoUpnpRef* upnp) {
  const uint32_t now = NetClockMs();
  // With disc at time T, discoveryTime is T - 15000: the search goes out at T, the field becomes T
  // - 14250, and the next search is due at T + 750. Unsigned subtraction keeps this right when the
  // clock wraps.
  if (now - upnp->discoveryTime >= 15000) {
    UdpQueueSend(upnp->queue, kSearch, int32_t(std::strlen(kSearch)) + 1, &upnp->ssdp);
    upnp->discoveryTime += 750;
  }
  UdpQueueDrain(upnp->queue);
  // One byte more than a queue slot's 1024, for the terminator added below.
  char reply[1025];
  const int32_t got = UdpQueueRecv(upnp->queue, reply, 1024, nullptr);
  if (got <= 0) return;
  reply[got] = 0;
  upnp->flags |= PROTOUPNP_FOUND;
  ParseSsdpReply(upnp, reply);
}

// Evaluates a completed request. state names the command that was running, since upnp->state is
// already idle by now. error means the transfer failed and response must not be read; code is the
// HTTP status.
void Finish(ProtoUpnpRef* upnp, int32_t state, bool error, int32_t code) {
  const char* xml = upnp->response;
  const bool ok = !error && code == 200;
  upnp->upnpError = !error && code == 500 ? FaultCode(xml) : 0;
  const int32_t fault = upnp->upnpError;
  switch (state) {
    case kDescription:
      if (error) return Diagnose(upnp, "getting description");
      ParseDescription(upnp, xml);
      if (upnp->serviceCount == 0) return Diagnose(upnp, "parsing description");
      upnp->flags |= PROTOUPNP_DESCRIBED;
      break;
    case kServiceDescription:
      if (error) Diagnose(upnp, "getting service description");
      break;
    case kQueryVariable:
      if (error) Diagnose(upnp, "querying state variable");
      break;
    case kExternalAddress: {
      if (!ok) return Diagnose(upnp, "getting external address");
      const char* answer = XmlFind(xml, "%*:Envelope.%*:Body.%*:GetExternalIPAddressResponse");
      uint32_t address = XmlContentGetAddress(answer, 0);
      if (address == 0) address = XmlContentGetAddress(XmlFind(answer, ".NewExternalIPAddress"), 0);
      if (address == 0) {
        // A service without an address is given up for the next one: with two services, index 0
        // moves to 1 and the request repeats. After the last service the command ends without an
        // address or a diagnosis. The index stays on the service that answered, so later mapping
        // requests go there.
        if (upnp->serviceIndex + 1 < upnp->serviceCount) {
          upnp->serviceIndex += 1;
          RunCommand(upnp, NetCode("gadr"), 0, nullptr);
        }
        return;
      }
      upnp->externalAddress = address;
      upnp->flags |= PROTOUPNP_ADDRESS;
      break;
    }
    case kGetMapping: {
      if (ok) {
        const char* answer = XmlFind(xml, "%*:Envelope.%*:Body.%*:GetSpecificPortMappingEntryResponse");
        XmlContentGetString(XmlFind(answer, ".NewInternalClient"), upnp->mappedClient, sizeof(upnp->mappedClient), "");
        upnp->mappedPort = XmlContentGetInteger(XmlFind(answer, ".NewInternalPort"), 0);
        upnp->mappedEnabled = XmlContentGetInteger(XmlFind(answer, ".NewEnabled"), 0);
        XmlContentGetString(XmlFind(answer, ".NewPortMappingDescription"), upnp->mappedDescription,
                            sizeof(upnp->mappedDescription), "");
        upnp->mappingExists = 1;
      } else if (fault == 714 || fault == 501) {
        // These two faults are taken to mean that no such mapping exists, which is a normal answer
        // and not a failure.
        upnp->mappingExists = 0;
      } else {
        Diagnose(upnp, "getting portmapping");
      }
      break;
    }
    case kDeleteMapping:
      if (ok) {
        upnp->mappingExists = 0;
        upnp->flags |= PROTOUPNP_MAPPED;
      } else if (fault == 714) {
        upnp->mappingExists = 0;
      } else {
        Diagnose(upnp, "deleting port mapping");
      }
      break;
    case kAddMapping: {
      if (ok) {
        upnp->flags |= PROTOUPNP_MAPPED;
        break;
      }
      // Retries with simpler settings. Fault 725 drops the lease, 726 drops the remote host and
      // 716 gives up. Other failures drop the lease, then the host, then stop: lease 3600 with a
      // host is followed by lease 0, then by lease 0 without a host, three attempts in all. The
      // changed values stay in upnp.
      bool retry = true;
      if (fault == 725) {
        upnp->leaseDuration = 0;
      } else if (fault == 726) {
        upnp->remoteHost = 0;
      } else if (fault == 716) {
        retry = false;
      } else if (upnp->leaseDuration != 0) {
        upnp->leaseDuration = 0;
      } else if (upnp->remoteHost != 0) {
        upnp->remoteHost = 0;
      } else {
        retry = false;
      }
      if (!retry) return Diagnose(upnp, "adding port mapping");
      // mappingExists is 0 whenever an add was sent, so this repeats the add and does not turn
      // into a delete.
      RunCommand(upnp, NetCode("aprt"), 0, nullptr);
      break;
    }
    default:
      break;
  }
}

void PollRequest(ProtoUpnpRef* upnp) {
  ProtoHttpUpdate(upnp->http);
  const int32_t got = ProtoHttpRecvAll(upnp->http, upnp->response, sizeof(upnp->response));
  const bool error = got < 0;
  if (got == 0 && ProtoHttpStatus(upnp->http, NetCode("done"), nullptr, 0) == 0) return;
  if (got >= 0) upnp->response[got < kResponseSize ? got : kResponseSize - 1] = 0;
  const int32_t code = ProtoHttpStatus(upnp->http, NetCode("code"), nullptr, 0);
  // The state is saved and cleared before Finish, because Finish may start another request and set
  // busy and state anew; clearing them afterwards would lose that request.
  const int32_t state = upnp->state;
  upnp->busy = 0;
  upnp->state = kIdle;
  Finish(upnp, state, error, code);
}

}  // namespace

ProtoUpnpRef* ProtoUpnpCreate() {
  // Later callers get the same object and share its settings and running command; each needs its
  // own ProtoUpnpDestroy.
  if (gUpnp) {
    gUpnp->references += 1;
    return gUpnp;
  }
  const int32_t group = NetMemGroupCurrent();
  auto* upnp = static_cast<ProtoUpnpRef*>(NetMemAlloc(sizeof(ProtoUpnpRef), PROTOUPNP_MEMTAG, group));
  if (upnp == nullptr) return nullptr;
  std::memset(upnp, 0, sizeof(*upnp));
  upnp->memGroup = group;
  NetMemGroupPush(group);
  // Port 0 takes any local port. No filter is set because routers answer from their own address,
  // not from the multicast address searched.
  upnp->queue = UdpQueueCreate(1024, 4, 0, nullptr);
  upnp->http = ProtoHttpCreate(kResponseSize);
  NetMemGroupPop();
  if (upnp->queue == nullptr || upnp->http == nullptr) {
    if (upnp->queue) UdpQueueDestroy(upnp->queue);
    if (upnp->http) ProtoHttpDestroy(upnp->http);
    NetMemFree(upnp, PROTOUPNP_MEMTAG, group);
    return nullptr;
  }
  SockaddrSetText(&upnp->ssdp, PlatformSetting("net.upnp.ssdp", "239.255.255.250:1900"));
  upnp->ownAddress = SocketGetLocalAddr();
  upnp->enabled = 1;
  upnp->references = 1;
  gUpnp = upnp;
  return upnp;
}

void ProtoUpnpDestroy(ProtoUpnpRef* upnp) {
  if (upnp == nullptr || --upnp->references > 0) return;
  ProtoHttpDestroy(upnp->http);
  UdpQueueDestroy(upnp->queue);
  NetMemFree(upnp, PROTOUPNP_MEMTAG, upnp->memGroup);
  if (gUpnp == upnp) gUpnp = nullptr;
}

// Parameter selectors act at once, even during a request, while commands return -1 unless the
// state is idle and no request is busy. A 0 from a command means started, not finished.
int32_t ProtoUpnpControl(ProtoUpnpRef* upnp, NetFourCC selector, int32_t value, int32_t value2, const void* pointer) {
  switch (selector) {
    case NetCode("abrt"):
      upnp->state = kIdle;
      upnp->busy = 0;
      return 0;
    case NetCode("extp"):
      upnp->externalPort = value;
      return 0;
    case NetCode("host"):
      upnp->remoteHost = uint32_t(value);
      return 0;
    case NetCode("ldur"):
      upnp->leaseDuration = value;
      return 0;
    case NetCode("port"):
      upnp->externalPort = value;
      upnp->internalPort = value;
      return 0;
    case NetCode("intp"):
      upnp->internalPort = value;
      return 0;
    case NetCode("spam"):
      upnp->spam = value;
      ProtoHttpControl(upnp->http, NetCode("spam"), value, nullptr);
      return 0;
    default:
      break;
  }
  (void)value2;
  if (upnp->state != kIdle || upnp->busy) return -1;
  return RunCommand(upnp, selector, value, pointer);
}

void ProtoUpnpUpdate(ProtoUpnpRef* upnp) {
  // At most one list entry starts per call, and only when the state is idle. Its result is
  // ignored, so the list goes on after a failure.
  if (upnp->state == kIdle && upnp->macro) {
    const ProtoUpnpCommand& command = upnp->macro[upnp->macroPosition];
    if (command.selector == 0) {
      upnp->macro = nullptr;
    } else {
      upnp->macroPosition += 1;
      ProtoUpnpControl(upnp, command.selector, command.value, command.value2, command.pointer);
    }
  }
  if (upnp->state == kDiscover) {
    Discover(upnp);
  } else if (upnp->state >= kDescription) {
    PollRequest(upnp);
  }
}

int32_t ProtoUpnpStatus(ProtoUpnpRef* upnp, NetFourCC selector, void* buffer, int32_t size) {
  switch (selector) {
    case NetCode("stat"):
      return int32_t(upnp->flags);
    // Reads kIdle between two commands of a list too, so it does not tell that the list has ended.
    case NetCode("stte"):
      return upnp->state;
    case NetCode("eadr"):
      return int32_t(upnp->externalAddress);
    case NetCode("merr"):
      return upnp->upnpError;
    case NetCode("mapd"):
      return upnp->mappingExists;
    case NetCode("ldur"):
      return upnp->leaseDuration;
    case NetCode("host"):
      return int32_t(upnp->remoteHost);
    case NetCode("diag"):
      if (buffer == nullptr || size < 1) return -1;
      NetStrCopy(static_cast<char*>(buffer), upnp->diagnosis, size);
      return 0;
    default:
      return -1;
  }
}
