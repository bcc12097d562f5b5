/*
 * Emulates ad hoc wireless networking between processes on one machine with UDP over loopback
 * addresses. A station's MAC address selects its 127.x.y.z address; control frames go to a shared
 * loopback broadcast address, datagrams straight to the receiving station. A worker thread
 * collects control frames into the peer table, announces this station while it is in a group and
 * delivers queued events to the handlers. Public calls change the same Service under its mutex and
 * post events instead of calling handlers themselves. PlatformAdhocInit comes first, as it reads
 * the MAC address, then PlatformAdhocctlInit, then joining a group, without which sending fails.
 */
#include "platform/net_adhoc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net_wlan.h"
#include "platform/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t HELLO_MAGIC = 0x41484C4F;  // control frames
constexpr uint32_t DATA_MAGIC = 0x41484450;   // datagrams
constexpr uint8_t KIND_HELLO = 1;
constexpr uint8_t KIND_SCAN = 2;
constexpr int HANDLER_MAX = 4;
constexpr auto HELLO_PERIOD = std::chrono::milliseconds(200);
// Ten hello periods, so a few lost broadcasts do not drop a peer.
constexpr auto PEER_LIFETIME = std::chrono::seconds(2);
constexpr uint8_t BROADCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Control frame: magic, kind, the sender's MAC address and group (empty when in none).
struct __attribute__((packed)) HelloFrame {
  uint32_t magic;
  uint8_t kind;
  uint8_t mac[6];
  char group[NET_ADHOC_GROUP_SIZE];
};

// Header of every datagram between datagram ports.
struct __attribute__((packed)) DataHeader {
  uint32_t magic;
  char group[NET_ADHOC_GROUP_SIZE];
  uint8_t mac[6];
  uint16_t port;  // most significant byte first
};
constexpr int DATA_HEADER_SIZE = sizeof(DataHeader);
// The header goes over the wire as raw bytes, so its size is pinned: 4 + 8 + 6 + 2. Group names
// therefore have at most eight bytes.
static_assert(DATA_HEADER_SIZE == 20);
constexpr int DATAGRAM_MAX = 65507;

struct Peer {
  std::string group;
  Clock::time_point seen;
};

struct Handler {
  NetAdhocctlHandler function = nullptr;
  void* argument = nullptr;
};

struct PendingEvent {
  Clock::time_point due;
  int event;
  int32_t error;
};

// State shared by the public calls and the worker, guarded by mutex. The worker lets go of it
// while polling and while running handlers.
struct Service {
  std::mutex mutex;
  bool adhocStarted = false;
  bool controlStarted = false;
  uint8_t mac[6] = {};
  std::map<int, int> ports;  // id -> host socket
  // Only ever counts up, even across PlatformAdhocTerm, so a stale id cannot come to mean a newer
  // port.
  int nextPortId = 1;

  std::thread worker;
  int airSocket = -1;   // receives broadcasts
  int sendSocket = -1;  // sends them
  std::string group;    // empty when in none
  bool inGroup = false;
  // Holds stations of other groups too; senders must compare the group.
  std::map<std::string, Peer> peers;  // by MAC bytes
  std::map<std::string, std::string> scanGroups;  // group -> host MAC bytes
  std::vector<NetAdhocScanRecord> scanResults;
  bool scanning = false;
  Clock::time_point lastHello;
  std::deque<PendingEvent> events;
  Handler handlers[HANDLER_MAX];
  std::vector<uint8_t> receiveBuffer = std::vector<uint8_t>(DATAGRAM_MAX);
};

Service& service() {
  // Never destroyed: the control thread may still run when the program ends.
  static Service& instance = *new Service;
  return instance;
}

// The six raw bytes, zeros included, serve as the key; stationOf later reads them back from it.
std::string macKey(const uint8_t mac[6]) { return std::string(reinterpret_cast<const char*>(mac), 6); }

// A name that fills the whole field has no terminator, so the length is bounded by the field size
// as well.
std::string groupText(const char* name) {
  size_t length = 0;
  while (length < NET_ADHOC_GROUP_SIZE && name[length]) ++length;
  return std::string(name, length);
}

// The group must fit the field, which holds for strings made by groupText. A full-length name is
// stored without a terminator.
void copyGroup(char* destination, const std::string& group) {
  std::memset(destination, 0, NET_ADHOC_GROUP_SIZE);
  std::memcpy(destination, group.data(), group.size());
}

// The loopback station of a MAC address, network byte order.
uint32_t stationOf(const uint8_t mac[6]) {
  return htonl(0x7F000000u | (uint32_t(mac[3]) << 16) | (uint32_t(mac[4]) << 8) | mac[5]);
}

// Stations hear one another only when they use the same port here.
uint16_t airPort() { return uint16_t(std::atoi(PlatformSetting("net.adhoc.air_port", "42400"))); }

std::chrono::milliseconds eventDelay() {
  return std::chrono::milliseconds(std::atoi(PlatformSetting("net.adhoc.delay_ms", "20")));
}

std::chrono::milliseconds scanTime() {
  return std::chrono::milliseconds(std::atoi(PlatformSetting("net.adhoc.scan_ms", "100")));
}

sockaddr_in loopbackAddress(uint32_t networkAddress, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = networkAddress;
  address.sin_port = htons(port);
  return address;
}

// Events queue by due time (in posting order among equal times).
void post(Service& self, int event, int32_t error, std::chrono::milliseconds delay) {
  // The queue stays sorted by due time: a scan posted with 100 ms is overtaken by a connect posted
  // right after it with 20 ms.
  PendingEvent pending{Clock::now() + delay, event, error};
  auto place = self.events.end();
  while (place != self.events.begin() && std::prev(place)->due > pending.due) --place;
  self.events.insert(place, pending);
}

// An error ends a scan under way: its results never come.
void endScan(Service& self) {
  // Clearing the flag allows a new scan, and dropping the queued event keeps finishScan from
  // running for the abandoned one. Results of an earlier scan stay readable.
  self.scanning = false;
  for (auto event = self.events.begin(); event != self.events.end();) {
    event = event->event == NET_ADHOCCTL_EVENT_SCAN ? self.events.erase(event) : std::next(event);
  }
}

void sendHello(Service& self, uint8_t kind) {
  HelloFrame frame{};
  frame.magic = htonl(HELLO_MAGIC);
  frame.kind = kind;
  std::memcpy(frame.mac, self.mac, 6);
  // Outside a group the field stays zero, which receivers take as leaving. Callers that leave must
  // therefore clear inGroup before sending.
  if (self.inGroup) copyGroup(frame.group, self.group);
  sockaddr_in broadcast = loopbackAddress(htonl(0x7FFFFFFFu), airPort());
  sendto(self.sendSocket, &frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&broadcast), sizeof(broadcast));
  // An answer to a scan also counts as the periodic hello and pushes the next one back.
  if (kind == KIND_HELLO) self.lastHello = Clock::now();
}

void receiveFrames(Service& self) {
  HelloFrame frame;
  for (;;) {
    // Reads until the socket is empty. It must not block, because the caller holds the service
    // lock.
    ssize_t received = recv(self.airSocket, &frame, sizeof(frame), MSG_DONTWAIT);
    if (received < 0) return;
    if (received != sizeof(frame) || ntohl(frame.magic) != HELLO_MAGIC) continue;
    // The broadcast also comes back to its sender, which must not become its own peer.
    if (std::memcmp(frame.mac, self.mac, 6) == 0) continue;
    std::string group = groupText(frame.group);
    if (frame.kind == KIND_SCAN) {
      // The answer is an ordinary broadcast hello, so it refreshes this station's entry at the
      // other listeners too.
      if (self.inGroup) sendHello(self, KIND_HELLO);
      continue;
    }
    if (group.empty()) {
      self.peers.erase(macKey(frame.mac));
      continue;
    }
    self.peers[macKey(frame.mac)] = {group, Clock::now()};
    // The first station heard in a group is recorded as its host; later ones leave the entry
    // alone.
    if (self.scanning && !self.scanGroups.count(group)) self.scanGroups[group] = macKey(frame.mac);
  }
}

void finishScan(Service& self) {
  self.scanning = false;
  self.scanResults.clear();
  for (const auto& [group, host] : self.scanGroups) {
    NetAdhocScanRecord record{};
    record.channel = 1;
    copyGroup(record.groupName, group);
    std::memcpy(record.hostMac, host.data(), 6);
    self.scanResults.push_back(record);
  }
}

void deliverDue(Service& self, std::unique_lock<std::mutex>& lock) {
  while (!self.events.empty() && self.events.front().due <= Clock::now()) {
    PendingEvent pending = self.events.front();
    self.events.pop_front();
    // Runs before the handlers are called, so a handler for the scan event can already fetch the
    // new results.
    if (pending.event == NET_ADHOCCTL_EVENT_SCAN) finishScan(self);
    if (pending.event == NET_ADHOCCTL_EVENT_ERROR && self.scanning) endScan(self);
    Handler handlers[HANDLER_MAX];
    // Handlers run from a copy with the lock released, so they can call back into this service,
    // for example to join a group they have just found.
    std::memcpy(handlers, self.handlers, sizeof(handlers));
    lock.unlock();
    for (const Handler& handler : handlers) {
      if (handler.function) handler.function(pending.event, pending.error, handler.argument);
    }
    lock.lock();
  }
}

void workerLoop(Service& self) {
  std::unique_lock lock(self.mutex);
  while (self.controlStarted) {
    // The socket is read under the lock and polled without it. PlatformAdhocctlTerm closes it only
    // after this thread has ended. The 5 ms limit also bounds how long due events and a stop
    // request go unnoticed.
    int air = self.airSocket;
    lock.unlock();
    pollfd poll{air, POLLIN, 0};
    ::poll(&poll, 1, 5);
    lock.lock();
    // The service may have been stopped during the poll, so the flag is tested again before
    // anything is received or sent.
    if (!self.controlStarted) break;
    receiveFrames(self);
    auto now = Clock::now();
    for (auto peer = self.peers.begin(); peer != self.peers.end();) {
      peer = now - peer->second.seen > PEER_LIFETIME ? self.peers.erase(peer) : std::next(peer);
    }
    if (self.inGroup && now - self.lastHello >= HELLO_PERIOD) sendHello(self, KIND_HELLO);
    deliverDue(self, lock);
  }
}

int openAirSockets(Service& self) {
  self.airSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  self.sendSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (self.airSocket < 0 || self.sendSocket < 0) return -1;
  int on = 1;
  // Lets several processes bind the same broadcast address and port, so that each receives the
  // control frames.
  setsockopt(self.airSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  setsockopt(self.sendSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  sockaddr_in air = loopbackAddress(htonl(0x7FFFFFFFu), airPort());
  // Binding to the station address gives frames this station's source address; port 0 lets the
  // host choose a free port.
  sockaddr_in station = loopbackAddress(stationOf(self.mac), 0);
  if (bind(self.airSocket, reinterpret_cast<sockaddr*>(&air), sizeof(air)) < 0) return -1;
  if (bind(self.sendSocket, reinterpret_cast<sockaddr*>(&station), sizeof(station)) < 0) return -1;
  return 0;
}

void closeAirSockets(Service& self) {
  // Copes with sockets that were never opened, as after a partial failure in openAirSockets.
  if (self.airSocket >= 0) close(self.airSocket);
  if (self.sendSocket >= 0) close(self.sendSocket);
  self.airSocket = self.sendSocket = -1;
}

int hostSocketOf(Service& self, int id) {
  auto found = self.ports.find(id);
  return found == self.ports.end() ? -1 : found->second;
}

int sendDatagram(int socket, uint32_t station, uint16_t port, const std::vector<uint8_t>& frame) {
  sockaddr_in to = loopbackAddress(station, port);
  ssize_t sent = sendto(socket, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  if (sent >= 0) return 0;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return NET_ADHOC_ERROR_WOULD_BLOCK;
  if (errno == ECONNREFUSED) return 0;  // nobody on that port: lost like any datagram
  return NET_ADHOC_ERROR_BAD_ARGUMENT;
}

int joinGroup(const std::string& group) {
  Service& self = service();
  std::lock_guard lock(self.mutex);
  if (!self.controlStarted) return NET_ADHOCCTL_ERROR_NOT_INITIALISED;
  if (group.empty()) return NET_ADHOCCTL_ERROR_BAD_ARGUMENT;
  if (self.inGroup) return NET_ADHOCCTL_ERROR_BUSY;
  self.group = group;
  self.inGroup = true;
  // Announces the station at once instead of waiting for the worker's next period. The connect
  // event follows whether or not anyone else is in the group.
  sendHello(self, KIND_HELLO);
  post(self, NET_ADHOCCTL_EVENT_CONNECT, 0, eventDelay());
  return 0;
}

}  // namespace

int PlatformAdhocInit() {
  Service& self = service();
  std::lock_guard lock(self.mutex);
  if (self.adhocStarted) return NET_ADHOC_ERROR_BAD_ARGUMENT;
  // The station address of every socket derives from this, so it must be read before ports or the
  // control service are opened.
  PlatformWlanGetEtherAddr(self.mac);
  self.adhocStarted = true;
  return 0;
}

int PlatformAdhocTerm() {
  Service& self = service();
  std::lock_guard lock(self.mutex);
  if (!self.adhocStarted) return NET_ADHOC_ERROR_NOT_INITIALISED;
  for (const auto& [id, socket] : self.ports) close(socket);
  self.ports.clear();
  self.adhocStarted = false;
  return 0;
}

int PlatformAdhocPdpCreate(const uint8_t mac[6], uint16_t port, uint32_t bufferSize, int) {
  Service& self = service();
  std::lock_guard lock(self.mutex);
  if (!self.adhocStarted) return NET_ADHOC_ERROR_NOT_INITIALISED;
  // A port can be opened only under this station's own address.
  if (!mac || std::memcmp(mac, self.mac, 6) != 0) return NET_ADHOC_ERROR_BAD_MAC;
  int host = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (host < 0) return NET_ADHOC_ERROR_BAD_ARGUMENT;
  int size = int(bufferSize);
  // A size of 0 keeps the host's default receive buffer.
  if (size > 0) setsockopt(host, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  sockaddr_in station = loopbackAddress(stationOf(self.mac), port);
  // Stations with different addresses can use the same port number, since each binds its own
  // loopback address.
  if (bind(host, reinterpret_cast<sockaddr*>(&station), sizeof(station)) < 0) {
    close(host);
    return NET_ADHOC_ERROR_PORT_IN_USE;
  }
  int id = self.nextPortId++;
  self.ports[id] = host;
  return id;
}

int PlatformAdhocPdpDelete(int id, int) {
  Service& self = service();
  std::lock_guard lock(self.mutex);
  int host = hostSocketOf(self, id);
  if (host < 0) return NET_ADHOC_ERROR_BAD_ID;
  close(host);
  self.ports.erase(id);
  return 0;
}

int PlatformAdhocPdpSend(int id, const uint8_t destinationMac[6], uint16_t port, const void* data, int length,
                         uint32_t, int) {
  Service& self = service();
  std::lock_guard lock(self.mutex);
  int host = hostSocketOf(self, id);
  if (host < 0) return NET_ADHOC_ERROR_BAD_ID;
  // The payload may be at most 65507 - 20 = 65487 bytes, so that header and data fit one UDP
  // datagram.
  if (!destinationMac || length < 0 || length > DATAGRAM_MAX - DATA_HEADER_SIZE || (length > 0 && !data)) {
    return NET_ADHOC_ERROR_BAD_ARGUMENT;
  }
  if (!self.inGroup) return NET_ADHOC_ERROR_NOT_CONNECTED;
  sockaddr_in own{};
  socklen_t ownLength = sizeof(own);
  // Asks the host for the real port, which matters when the port was created as 0. The value is
  // already in network byte order, as the header needs.
  getsockname(host, reinterpret_cast<sockaddr*>(&own), &ownLength);
  std::vector<uint8_t> frame(size_t(DATA_HEADER_SIZE + length));
  DataHeader header{};
  header.magic = htonl(DATA_MAGIC);
  copyGroup(header.group, self.group);
  std::memcpy(header.mac, self.mac, 6);
  header.port = own.sin_port;
  std::memcpy(frame.data(), &header, sizeof(header));
  if (length > 0) std::memcpy(frame.data() + DATA_HEADER_SIZE, data, size_t(length));
  if (std::memcmp(destinationMac, BROADCAST_MAC, 6) != 0) {
    return sendDatagram(host, stationOf(destinationMac), port, frame);
  }
  // A broadcast becomes one datagram for each known peer in the group. Individual failures are
  // ignored, and having no peers still counts as success.
  for (const auto& [mac, peer] : self.peers) {
    if (peer.group == self.group) sendDatagram(host, stationOf(reinterpret_cast<const uint8_t*>(mac.data())), port, frame);
  }
  return 0;
}

int PlatformAdhocPdpRecv(int id, uint8_t sourceMac[6], uint16_t* port, void* buffer, int* length, uint32_t, int) {
  Service& self = service();
  std::lock_guard lock(self.mutex);
  int host = hostSocketOf(self, id);
  if (host < 0) return NET_ADHOC_ERROR_BAD_ID;
  if (!length || *length < 0 || (*length > 0 && !buffer)) return NET_ADHOC_ERROR_BAD_ARGUMENT;
  // One buffer serves all ports, which works because the lock is held until the payload has been
  // copied out.
  std::vector<uint8_t>& frame = self.receiveBuffer;
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    ssize_t received = recvfrom(host, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // An empty queue ends the search at once: this call never waits, since it holds the service
    // lock.
    if (received < 0) return NET_ADHOC_ERROR_WOULD_BLOCK;
    if (received < DATA_HEADER_SIZE) continue;
    DataHeader header;
    std::memcpy(&header, frame.data(), sizeof(header));
    // Only datagrams of this group, from the station that owns the MAC address they name.
    if (ntohl(header.magic) != DATA_MAGIC || !self.inGroup || groupText(header.group) != self.group) continue;
    // Both ports are in network byte order and compare directly.
    if (from.sin_addr.s_addr != stationOf(header.mac) || from.sin_port != header.port) continue;
    int payload = int(received) - DATA_HEADER_SIZE;
    // A payload longer than the caller's buffer is cut and the rest is lost: 120 bytes received
    // carry 100 of payload, and a length of 64 stores 64.
    int stored = payload < *length ? payload : *length;
    if (stored > 0) std::memcpy(buffer, frame.data() + DATA_HEADER_SIZE, size_t(stored));
    if (sourceMac) std::memcpy(sourceMac, header.mac, 6);
    if (port) *port = ntohs(header.port);
    *length = stored;
    return 0;
  }
}

int PlatformAdhocctlInit(int stackSize, int priority, const NetAdhocProduct* product) {
  if (stackSize < 0 || priority <= 0 || !product) return NET_ADHOCCTL_ERROR_BAD_ARGUMENT;
  Service& self = service();
  std::lock_guard lock(self.mutex);
  if (!self.adhocStarted) return NET_ADHOCCTL_ERROR_NOT_INITIALISED;
  if (self.controlStarted) return NET_ADHOCCTL_ERROR_BUSY;
  if (openAirSockets(self) < 0) {
    closeAirSockets(self);
    return NET_ADHOCCTL_ERROR_BAD_ARGUMENT;
  }
  self.controlStarted = true;
  self.inGroup = false;
  self.group.clear();
  self.peers.clear();
  self.events.clear();
  // The worker's first step is to take the lock, so it begins only after this call has finished
  // its setup.
  self.worker = std::thread(workerLoop, std::ref(self));
  return 0;
}

int PlatformAdhocctlTerm() {
  Service& self = service();
  {
    std::lock_guard lock(self.mutex);
    if (!self.controlStarted) return NET_ADHOCCTL_ERROR_NOT_INITIALISED;
    if (self.inGroup) {
      self.inGroup = false;
      // With inGroup already cleared, this frame carries an empty group, so peers drop the station
      // at once instead of after two seconds.
      sendHello(self, KIND_HELLO);
    }
    self.controlStarted = false;
  }
  // Joined without the lock, since the worker needs it to see that controlStarted is false. The
  // sockets are closed only once it can no longer poll them.
  self.worker.join();
  std::lock_guard lock(self.mutex);
  closeAirSockets(self);
  self.events.clear();
  self.peers.clear();
  for (Handler& handler : self.handlers) handler = Handler{};
  return 0;
}

int PlatformAdhocctlAddHandler(NetAdhocctlHandler handler, void* argument) {
  if (!handler) return NET_ADHOCCTL_ERROR_BAD_ARGUMENT;
  Service& self = service();
  std::lock_guard lock(self.mutex);
  // The id is the slot number, 0 to 3, and the lowest free slot is reused. Handlers may be added
  // before PlatformAdhocctlInit, which leaves them in place.
  for (int id = 0; id < HANDLER_MAX; ++id) {
    if (!self.handlers[id].function) {
      self.handlers[id] = {handler, argument};
      return id;
    }
  }
  return NET_ADHOCCTL_ERROR_BUSY;
}

int PlatformAdhocctlDelHandler(int handlerId) {
  Service& self = service();
  std::lock_guard lock(self.mutex);
  if (handlerId < 0 || handlerId >= HANDLER_MAX) return NET_ADHOCCTL_ERROR_BAD_ARGUMENT;
  self.handlers[handlerId] = Handler{};
  return 0;
}

int PlatformAdhocctlConnect(const char* groupName) {
  return groupName ? joinGroup(groupText(groupName)) : NET_ADHOCCTL_ERROR_BAD_ARGUMENT;
}

// Creating and connecting are the same here: a group exists as soon as a station announces it.
int PlatformAdhocctlCreate(const char* groupName) { return PlatformAdhocctlConnect(groupName); }

int PlatformAdhocctlJoin(const NetAdhocScanRecord* record) {
  return record ? joinGroup(groupText(record->groupName)) : NET_ADHOCCTL_ERROR_BAD_ARGUMENT;
}

int PlatformAdhocctlScan() {
  Service& self = service();
  std::lock_guard lock(self.mutex);
  if (!self.controlStarted) return NET_ADHOCCTL_ERROR_NOT_INITIALISED;
  // Refused inside a group as well; the station has to disconnect first.
  if (self.scanning || self.inGroup) return NET_ADHOCCTL_ERROR_BUSY;
  self.scanning = true;
  // Cleared before the request goes out, so only groups heard during this scan are collected.
  self.scanGroups.clear();
  sendHello(self, KIND_SCAN);
  post(self, NET_ADHOCCTL_EVENT_SCAN, 0, scanTime());
  return 0;
}

int PlatformAdhocctlGetScanInfo(int* length, NetAdhocScanRecord* buffer) {
  if (!length) return NET_ADHOCCTL_ERROR_BAD_ARGUMENT;
  Service& self = service();
  std::lock_guard lock(self.mutex);
  if (!self.controlStarted) return NET_ADHOCCTL_ERROR_NOT_INITIALISED;
  int all = int(self.scanResults.size() * sizeof(NetAdhocScanRecord));
  // A null buffer asks for the size in bytes needed for the whole result.
  if (!buffer) {
    *length = all;
    return 0;
  }
  // Only whole records are copied: with room for two and a half, two are stored and their size is
  // returned.
  int fitting = *length / int(sizeof(NetAdhocScanRecord));
  int count = fitting < int(self.scanResults.size()) ? fitting : int(self.scanResults.size());
  if (count > 0) std::memcpy(buffer, self.scanResults.data(), size_t(count) * sizeof(NetAdhocScanRecord));
  *length = count * int(sizeof(NetAdhocScanRecord));
  return 0;
}

int PlatformAdhocctlDisconnect() {
  Service& self = service();
  std::lock_guard lock(self.mutex);
  if (!self.controlStarted) return NET_ADHOCCTL_ERROR_NOT_INITIALISED;
  if (self.inGroup) {
    self.inGroup = false;
    sendHello(self, KIND_HELLO);  // an empty group tells the peers
  }
  self.group.clear();
  // Posted even when the station was in no group, so the caller gets its event either way.
  post(self, NET_ADHOCCTL_EVENT_DISCONNECT, 0, eventDelay());
  return 0;
}

void PlatformAdhocctlInjectError(int32_t errorCode) {
  Service& self = service();
  std::lock_guard lock(self.mutex);
  // Goes through the queue like other events, so handlers see it on the worker thread. An error
  // posted while the control service is stopped is discarded when PlatformAdhocctlInit clears the
  // queue.
  post(self, NET_ADHOCCTL_EVENT_ERROR, errorCode, eventDelay());
}
