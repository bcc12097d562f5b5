// ProtoHttp: request building, the request state machine, redirects, chunked
// bodies and handing the body out through the one buffer.
#include "thrumnet/proto/protohttp.h"

#include <cstdio>
#include <cstring>

#include "thrumnet/base/netlib.h"
#include "thrumnet/base/netutil.h"
#include "thrumnet/proto/protohttp_parse.h"
#include "thrumnet/proto/protossl.h"

namespace {

constexpr NetMemTag kMemTag = NetCode("phtp");
// Lower bound for the size passed to ProtoHttpCreate; the whole request, header and body, has to
// fit the buffer before it is sent.
constexpr int32_t kMinBuffer = 4096;
constexpr int32_t kDefaultTimeoutMs = 30000;
// Three redirects are followed for one Get or Post; the fourth raises redirectCount to 4 and fails
// the request.
constexpr int32_t kMaxRedirects = 3;
constexpr int32_t kTextSize = 512;
constexpr int32_t kAppendSize = 256;
constexpr NetFourCC kStat = NetCode("stat");

// The values index kMethodText, so both lists must keep the same order. The texts carry their own
// trailing blank because the path follows directly in the format string.
enum Method : int32_t { kHead = 0, kGet = 1, kPost = 2, kPut = 3 };
const char* const kMethodText[] = {"HEAD ", "GET ", "POST ", "PUT "};

}  // namespace

// State of one client. The single buffer first holds the outgoing request and is then overwritten
// by the response, so the texts needed later are copied into requestHeader and responseHeader.
// Unread response bytes lie between readPosition and dataLength.
struct ProtoHttpRef {
  ProtoSslRef* connection;
  int32_t memGroup;
  int32_t port;
  int32_t secure;
  int32_t state;
  int32_t statusCode;
  int32_t lastModified;
  int32_t headerLength;
  // Announced body length, or -1 while it is unknown. When such a body ends with the connection,
  // UpdateBody stores the received count here.
  int32_t bodyLength;
  // Bytes ProtoHttpRecvAll has already stored in the caller's buffer, kept between its calls.
  int32_t receivedTotal;
  char* buffer;
  int32_t bufferSize;
  int32_t readPosition;
  int32_t dataLength;
  // Raw bytes behind the header, so for a chunked body it includes the size lines and line ends.
  int32_t bodyReceived;
  // Bytes of the current chunk not yet handed out; 0 means that a size line comes next.
  int32_t chunkRemaining;
  int32_t redirectCount;
  int32_t timeout;
  uint32_t deadline;
  // Requests started on the current connection: 0 asks for a new connection, 1 is the first
  // request on it, 2 or more means the connection was kept. RetryOrFail depends on this count.
  int32_t keepAlive;
  char responseHeader[kTextSize];
  char requestHeader[kTextSize];
  char appendText[kAppendSize];
  char host[PROTOHTTP_HOST_SIZE];
  uint8_t timedOut;
  uint8_t chunked;
  uint8_t headRequest;
  // Set when the connection must go once the response is complete, either by the response header
  // or because the body ended with the connection.
  uint8_t close;
  uint8_t verbosity;
  uint8_t checkVersion;
  uint8_t http10;
  // Bytes of the request already handed to the connection.
  int32_t sendPosition;
  // The current request went out again on a new connection after the kept one failed.
  uint8_t retried;
};

namespace {

// The status check makes repeated calls harmless: ProtoHttpUpdate comes here on each update of a
// failed request, and a connection already reporting an error is not disconnected again.
void ProtoHttpClose(ProtoHttpRef* http, const char* /*reason*/) {
  if (ProtoSslStatus(http->connection, kStat, nullptr, 0) >= 0) {
    ProtoSslDisconnect(http->connection);
    http->close = 0;
  }
}

void Fail(ProtoHttpRef* http) { http->state = PROTOHTTP_FAILED; }

// The sum may wrap around in 32 bits; the signed comparison in ProtoHttpUpdate allows for that.
void MoveDeadline(ProtoHttpRef* http) { http->deadline = NetClockMs() + static_cast<uint32_t>(http->timeout); }

// Clears what belongs to one request. Host, port, secure and keepAlive stay because the next
// request compares them to decide on reuse, and redirectCount stays because each redirect passes
// through here as well.
void ProtoHttpReset(ProtoHttpRef* http) {
  http->responseHeader[0] = 0;
  http->requestHeader[0] = 0;
  http->state = PROTOHTTP_IDLE;
  http->statusCode = -1;
  http->lastModified = 0;
  http->headerLength = 0;
  http->bodyLength = 0;
  http->receivedTotal = 0;
  http->bodyReceived = 0;
  http->chunkRemaining = 0;
  http->timedOut = 0;
  http->chunked = 0;
  http->headRequest = 0;
  http->readPosition = 0;
  http->dataLength = 0;
  http->sendPosition = 0;
  http->retried = 0;
}

// Copies at most size - 1 characters and terminates them. The source needs no terminator, but size
// must be at least 1.
void CopyText(char* out, int32_t size, const char* text, int32_t length) {
  if (length > size - 1) {
    length = size - 1;
  }
  std::memcpy(out, text, length);
  out[length] = 0;
}

// Writes the request header into the buffer; its length, or -1 when it does not fit.
int32_t ProtoHttpFormatHeader(ProtoHttpRef* http, Method method, const char* path, int32_t bodyLength) {
  char hostPort[PROTOHTTP_HOST_SIZE + 8];
  std::snprintf(hostPort, sizeof(hostPort), ":%d", http->port);
  // The keepAlive value is read before the request increments it, so a request that opens its own
  // connection announces that it will be closed.
  const int32_t length = std::snprintf(
      http->buffer, http->bufferSize,
      "%s%s HTTP/1.1\r\nHost: %s%s\r\nContent-Length: %d\r\n%sUser-Agent: Custom/1.1\r\nAccept: */*\r\n\r\n",
      kMethodText[method], path, http->host, hostPort, bodyLength,
      http->keepAlive == 0 ? "Connection: Close\r\n" : "");
  // snprintf returns the length the full text would have had, so a value at or above the buffer
  // size means the header was cut.
  if (length < 0 || length >= http->bufferSize) {
    return -1;
  }
  int32_t total = length;
  // The appended text takes the place of everything from the User-Agent line on, including the
  // Accept line. It must end its own lines with CR LF; the one added here then forms the blank
  // line that closes the header.
  if (http->appendText[0] != 0) {
    char* agent = NetStrIStr(http->buffer, "User-Agent");
    if (agent != nullptr) {
      const int32_t kept = static_cast<int32_t>(agent - http->buffer);
      const int32_t added = std::snprintf(agent, http->bufferSize - kept, "%s\r\n", http->appendText);
      if (added < 0 || added >= http->bufferSize - kept) {
        return -1;
      }
      total = kept + added;
    }
  }
  // The response will overwrite the buffer, so this copy is what the "rtxt" status can still
  // return later.
  CopyText(http->requestHeader, kTextSize, http->buffer, total);
  return total;
}

// Builds the request in the buffer, then picks a kept or a new connection and starts the state
// machine. The return value is the number of body bytes placed; 0 can mean an empty body or a
// header that did not fit, so the state has to be checked for failure.
int32_t ProtoHttpRequest(ProtoHttpRef* http, Method method, const char* url, const char* body, int32_t bodyLength) {
  // Must be read before the reset, which sets the state to idle and would make an unfinished
  // request look reusable.
  const int32_t previousState = http->state;
  ProtoHttpReset(http);

  char scheme[PROTOHTTP_SCHEME_SIZE];
  char host[PROTOHTTP_HOST_SIZE];
  int32_t port = 0;
  const char* path = ProtoHttpParseUrl(url, scheme, host, &port);
  const int32_t secure = NetStrICmp(scheme, "https") == 0 && scheme[0] != 0 ? 1 : 0;
  // The parser returns 0 for an absent or out-of-range port, and both get the default of the
  // scheme.
  if (port == 0) {
    port = secure ? 443 : 80;
  }

  // A connection is kept only for the same host, port and security, and only when the last request
  // was finished or none was running. Otherwise the rest of an old response could be read as the
  // new one.
  const bool reuse = ProtoSslStatus(http->connection, kStat, nullptr, 0) >= 0 && secure == http->secure &&
                     port == http->port && NetStrICmp(host, http->host) == 0 &&
                     (previousState == PROTOHTTP_IDLE || previousState == PROTOHTTP_DONE);
  if (!reuse) {
    ProtoHttpClose(http, "new connection");
    CopyText(http->host, PROTOHTTP_HOST_SIZE, host, static_cast<int32_t>(std::strlen(host)));
    http->secure = secure;
    http->port = port;
    // With 0 the header below announces the close, and the branch further down connects instead of
    // sending at once.
    http->keepAlive = 0;
  }

  // Has to follow the block above, since the header is built from host, port and keepAlive.
  const int32_t headerLength = ProtoHttpFormatHeader(http, method, path, bodyLength);
  if (headerLength < 0) {
    Fail(http);
    return 0;
  }
  http->dataLength = headerLength;
  // Room left for the body. With a buffer of 4096, a header of 200 and a body of 5000 bytes,
  // placed is 3896, which is below bodyLength, so the request fails and 3896 is returned.
  int32_t placed = http->bufferSize - headerLength;
  if (placed > bodyLength) {
    placed = bodyLength;
  }
  if (placed < bodyLength) {
    // Sending it cut would break the announced Content-Length.
    Fail(http);
    return placed;
  }
  // Requests without a body pass a null pointer, which must not reach memcpy.
  if (placed > 0) {
    std::memcpy(http->buffer + headerLength, body, placed);
    http->dataLength += placed;
  }
  http->headRequest = method == kHead ? 1 : 0;
  // The update at the end checks the deadline, so it has to be renewed before that call.
  MoveDeadline(http);

  if (http->keepAlive > 0) {
    http->state = PROTOHTTP_SEND;
  } else {
    ProtoSslConnect(http->connection, http->secure, http->host, 0, http->port);
    http->state = PROTOHTTP_CONNECTING;
  }
  // Counted after the branch, so the first request on a connection leaves 1 and the next one on it
  // leaves 2.
  http->keepAlive += 1;
  ProtoHttpUpdate(http);
  return placed;
}

// Starts the request again at the address in the Location field. A 3xx answer without that field
// fails.
void ProtoHttpRedirect(ProtoHttpRef* http) {
  char url[kTextSize];
  if (!ProtoHttpFindLocation(http->responseHeader, url, sizeof(url))) {
    Fail(http);
    return;
  }
  http->redirectCount += 1;
  if (http->redirectCount > kMaxRedirects) {
    Fail(http);
    return;
  }
  // Forces a new connection even when the target has the same host and port.
  http->keepAlive = 0;
  // A HEAD stays a HEAD; anything else, including POST and PUT, goes on as a GET without a body.
  // The URL is a local copy because this call clears responseHeader.
  ProtoHttpRequest(http, http->headRequest ? kHead : kGet, url, nullptr, 0);
}

// Reads through the connection; an arrival moves the deadline on.
int32_t ProtoHttpRead(ProtoHttpRef* http, char* buffer, int32_t length) {
  // The deadline therefore limits silence, not the whole transfer: a slow response stays alive as
  // long as bytes keep coming.
  const int32_t got = ProtoSslRecv(http->connection, buffer, length);
  if (got > 0) {
    MoveDeadline(http);
  }
  return got;
}

// Does nothing until the blank line has arrived, so it can be called after each read. It then
// fills the response fields and chooses the next state.
void ProtoHttpParseHeader(ProtoHttpRef* http) {
  const int32_t end = ProtoHttpFindHeaderEnd(http->buffer, http->dataLength);
  if (end < 0) {
    return;
  }
  http->headerLength = end;
  // Overwrites the closing CR LF pairs with zeros, which turns the header into a terminated text
  // for the parser without touching the body bytes behind it.
  std::memset(http->buffer + end - 4, 0, 4);
  // The check can be switched off with the "hver" control.
  if (http->checkVersion && std::strncmp(http->buffer, "HTTP", 4) != 0) {
    Fail(http);
    return;
  }
  const ProtoHttpHeaderInfo info = ProtoHttpParseHeaderText(http->buffer);
  if (info.malformed) {
    Fail(http);
    return;
  }
  http->http10 = info.http10;
  http->statusCode = info.statusCode;
  http->bodyLength = info.bodyLength;
  http->lastModified = static_cast<int32_t>(info.lastModified);
  http->chunked = info.chunked;
  http->close = info.close;
  CopyText(http->responseHeader, kTextSize, http->buffer, end);
  http->readPosition = end;
  // The last header read may already have brought part of the body; those bytes stay in place and
  // count as received.
  http->bodyReceived = http->dataLength - end;
  // An HTTP/1.0 answer that announces length 0 but brings body bytes is read until the connection
  // ends.
  if (http->http10 && http->bodyLength == 0 && http->bodyReceived > 0) {
    http->bodyLength = -1;
  }
  // With a header of 200, 260 bytes in the buffer and a body length of 50, bodyReceived is 60;
  // dataLength becomes 250 and bodyReceived 50.
  if (http->bodyLength >= 0 && http->bodyReceived > http->bodyLength) {
    // Bytes beyond the announced body are not part of this response.
    http->dataLength = end + http->bodyLength;
    http->bodyReceived = http->bodyLength;
  }
  // The answer to HEAD may announce a length, yet no body follows, so waiting for one would run
  // into the timeout.
  if (http->headRequest) {
    http->state = PROTOHTTP_DONE;
  } else if (http->bodyLength == -1 || http->bodyReceived < http->bodyLength) {
    http->state = PROTOHTTP_BODY;
  } else {
    http->state = PROTOHTTP_DONE;
  }
  // Must stay last: the redirect resets the fields set above and starts another request inside
  // this call.
  if (http->statusCode / 100 == 3) {
    ProtoHttpRedirect(http);
  }
}

// Sends header and body as one run of bytes. sendPosition survives between updates, so a partial
// send continues where it stopped.
void UpdateSend(ProtoHttpRef* http) {
  while (http->sendPosition < http->dataLength) {
    const int32_t sent = ProtoSslSend(http->connection, http->buffer + http->sendPosition,
                                      http->dataLength - http->sendPosition);
    if (sent < 0) {
      Fail(http);
      return;
    }
    if (sent == 0) {
      return;  // the rest goes on a later update
    }
    http->sendPosition += sent;
  }
  // The request stays in the buffer until the first response byte arrives, which is what makes a
  // retry possible.
  http->state = PROTOHTTP_WAIT;
}

// Called when the connection fails before any response byte. A request on a kept connection is
// repeated once, whatever its method; a first request or a second failure ends it.
void RetryOrFail(ProtoHttpRef* http) {
  if (http->keepAlive >= 2 && !http->retried) {
    // The server may have closed the kept connection meanwhile: send the request again.
    http->retried = 1;
    ProtoHttpClose(http, "retry");
    ProtoSslConnect(http->connection, http->secure, http->host, 0, http->port);
    // The buffer still holds the complete request, so going back to its start is enough; header
    // and body are not built again.
    http->sendPosition = 0;
    http->state = PROTOHTTP_CONNECTING;
    return;
  }
  http->dataLength = 0;
  Fail(http);
}

// Reads the first byte into a local variable, because a read straight into the buffer could damage
// the request that RetryOrFail may still need.
void UpdateWait(ProtoHttpRef* http) {
  char first = 0;
  const int32_t got = ProtoHttpRead(http, &first, 1);
  if (got == 1) {
    http->buffer[0] = first;
    http->dataLength = 1;
    http->state = PROTOHTTP_HEADER;
  } else if (got < 0) {
    RetryOrFail(http);
  }
}

void UpdateHeader(ProtoHttpRef* http) {
  const int32_t room = http->bufferSize - http->dataLength;
  // A header that fills the buffer without its blank line gets no further reads, so the deadline
  // is no longer moved and ends the request.
  if (room > 0) {
    const int32_t got = ProtoHttpRead(http, http->buffer + http->dataLength, room);
    if (got < 0) {
      Fail(http);
      return;
    }
    http->dataLength += got;
  }
  if (http->dataLength > 4) {
    ProtoHttpParseHeader(http);
  }
}

// Reads until nothing more is waiting, the buffer is full or the body is complete.
void UpdateBody(ProtoHttpRef* http) {
  while (http->state == PROTOHTTP_BODY) {
    // All bytes have been handed out, so the buffer can be filled from its start again. Right
    // after a header without body bytes this also drops the header text, which responseHeader
    // still holds.
    if (http->readPosition == http->dataLength && http->readPosition > 0) {
      http->readPosition = 0;
      http->dataLength = 0;
    }
    int32_t room = http->bufferSize - http->dataLength;
    // Keeps the read within this body; for example, with 1000 bytes announced and 900 received, at
    // most 100 are requested.
    if (http->bodyLength >= 0 && room > http->bodyLength - http->bodyReceived) {
      room = http->bodyLength - http->bodyReceived;
    }
    // The buffer is full. ProtoHttpRecv has to take bytes out before reading goes on, and the
    // deadline does not move meanwhile.
    if (room <= 0) {
      return;
    }
    const int32_t got = ProtoHttpRead(http, http->buffer + http->dataLength, room);
    if (got == 0) {
      return;
    }
    if (got < 0) {
      // Without an announced length the end of the connection is the end of the body. With one, an
      // early end is a failure.
      if (http->bodyLength == -1 || http->bodyLength == http->bodyReceived) {
        http->bodyLength = http->bodyReceived;
        http->close = 1;
        http->state = PROTOHTTP_DONE;
      } else {
        Fail(http);
      }
      return;
    }
    http->dataLength += got;
    http->bodyReceived += got;
    if (http->bodyLength >= 0 && http->bodyReceived >= http->bodyLength) {
      http->state = PROTOHTTP_DONE;
    }
  }
}

// Body bytes of a chunked body that may be handed out now (at most n).
int32_t ProtoHttpChunk(ProtoHttpRef* http, int32_t n) {
  // Returns a count starting at readPosition but leaves readPosition on the data; ProtoHttpRecv
  // copies the bytes and moves on.
  if (http->dataLength <= http->readPosition) {
    return 0;
  }
  if (http->chunkRemaining == 0) {
    const char* line = http->buffer + http->readPosition;
    const int32_t held = http->dataLength - http->readPosition;
    int32_t lineEnd = -1;
    // Looks for the complete CR LF pair. Until it is in, readPosition stays on the size line, and
    // the next call scans it again.
    for (int32_t i = 0; i + 1 < held; ++i) {
      if (line[i] == '\r' && line[i + 1] == '\n') {
        lineEnd = i;
        break;
      }
    }
    if (lineEnd < 0) {
      return 0;
    }
    int32_t size = 0;
    if (!ProtoHttpParseChunkSize(line, lineEnd, &size)) {
      Fail(http);
      return 0;
    }
    // A size of 0 marks the end of the body; whatever the buffer still holds behind it is dropped.
    if (size == 0) {
      http->readPosition = http->dataLength;
      http->state = PROTOHTTP_DONE;
      return 0;
    }
    http->chunkRemaining = size;
    // Moves past the digits and the CR LF: "1A" gives 26 bytes to come and an advance of 4.
    http->readPosition += lineEnd + 2;
  }
  const int32_t held = http->dataLength - http->readPosition;
  if (n > held) {
    n = held;
  }
  const int32_t remaining = http->chunkRemaining;
  // Only part of the chunk goes out: with 100 remaining and n at 40, 60 stay for later calls.
  if (n < remaining) {
    http->chunkRemaining = remaining - n;
    return n;
  }
  // For example, 26 bytes remain and n is 27: normally 0 is returned to wait for the line end.
  // With a full buffer 13 bytes go out and 13 remain, which lets the buffer move.
  if (n < remaining + 2) {
    // The CR LF behind the chunk is not in yet; a full buffer must still move.
    if (http->dataLength >= http->bufferSize) {
      http->chunkRemaining = remaining - n / 2;
      return n / 2;
    }
    return 0;
  }
  // Here n covers the chunk and its CR LF. Zero tells ProtoHttpRecv to skip those two bytes after
  // copying.
  http->chunkRemaining = 0;
  return remaining;
}

}  // namespace

// Allocates the client, its connection and its buffer from the current memory group. Returns null
// when any of them cannot be had, after giving back the others.
ProtoHttpRef* ProtoHttpCreate(int32_t bufferSize) {
  const int32_t group = NetMemGroupCurrent();
  auto* http = static_cast<ProtoHttpRef*>(NetMemAlloc(sizeof(ProtoHttpRef), kMemTag, group));
  if (http == nullptr) {
    return nullptr;
  }
  // Zeroed before anything can fail, so that ProtoHttpDestroy can tell from a null buffer that
  // there is nothing to free.
  std::memset(http, 0, sizeof(*http));
  http->memGroup = group;
  NetMemGroupPush(group);
  http->connection = ProtoSslCreate();
  NetMemGroupPop();
  http->bufferSize = bufferSize > kMinBuffer ? bufferSize : kMinBuffer;
  http->buffer = static_cast<char*>(NetMemAlloc(http->bufferSize, kMemTag, group));
  if (http->connection == nullptr || http->buffer == nullptr) {
    ProtoHttpDestroy(http);
    return nullptr;
  }
  http->timeout = kDefaultTimeoutMs;
  http->checkVersion = 1;
  http->verbosity = 1;
  http->statusCode = -1;
  return http;
}

void ProtoHttpDestroy(ProtoHttpRef* http) {
  if (http == nullptr) {
    return;
  }
  ProtoSslDestroy(http->connection);
  if (http->buffer != nullptr) {
    NetMemFree(http->buffer, kMemTag, http->memGroup);
  }
  NetMemFree(http, kMemTag, http->memGroup);
}

// The return value is 0 even for a request that fails at once; the outcome shows in the state or
// in the "done" status.
int32_t ProtoHttpGet(ProtoHttpRef* http, const char* url, int32_t head) {
  http->redirectCount = 0;
  ProtoHttpRequest(http, head ? kHead : kGet, url, nullptr, 0);
  return 0;
}

int32_t ProtoHttpPost(ProtoHttpRef* http, const char* url, const char* data, int32_t length, int32_t put) {
  if (length <= 0) {
    length = data != nullptr ? static_cast<int32_t>(std::strlen(data)) : 0;
  }
  // Reset here and not in ProtoHttpReset, because redirects run through the latter and would
  // otherwise never reach the limit.
  http->redirectCount = 0;
  return ProtoHttpRequest(http, put ? kPut : kPost, url, data, length);
}

// Has to be polled. The states are tested one after another, not as alternatives, so a single call
// can go from connecting to a finished body when the data is there.
void ProtoHttpUpdate(ProtoHttpRef* http) {
  ProtoSslUpdate(http->connection);
  // The signed difference works across the wrap of the clock: now 0xFFFFFFF0 with deadline 0x10
  // gives -32, which is not yet due. The range test relies on the order of the state values.
  if (http->state >= PROTOHTTP_CONNECTING && http->state <= PROTOHTTP_BODY &&
      static_cast<int32_t>(NetClockMs() - http->deadline) >= 0) {
    http->state = PROTOHTTP_FAILED;
    http->timedOut = 1;
  }
  if (http->state == PROTOHTTP_CONNECTING) {
    const int32_t status = ProtoSslStatus(http->connection, kStat, nullptr, 0);
    if (status > 0) {
      MoveDeadline(http);
      http->state = PROTOHTTP_SEND;
    } else if (status < 0) {
      Fail(http);
    }
  }
  if (http->state == PROTOHTTP_SEND) {
    UpdateSend(http);
  }
  if (http->state == PROTOHTTP_WAIT) {
    UpdateWait(http);
  }
  if (http->state == PROTOHTTP_HEADER) {
    UpdateHeader(http);
  }
  if (http->state == PROTOHTTP_BODY) {
    UpdateBody(http);
  }
  if (http->state == PROTOHTTP_FAILED) {
    ProtoHttpClose(http, "error");
  }
  // Closing waits until the response is complete. Body bytes still in the buffer can be fetched
  // afterwards.
  if (http->state == PROTOHTTP_DONE && http->close) {
    ProtoHttpClose(http, "server request");
  }
}

// Hands out between minimum and maximum body bytes. Returns the count, 0 when too little is there
// yet, or one of the negative PROTOHTTP_RECV_ values. A null buffer skips the bytes.
int32_t ProtoHttpRecv(ProtoHttpRef* http, char* buffer, int32_t minimum, int32_t maximum) {
  if (http->state == PROTOHTTP_FAILED) {
    return PROTOHTTP_RECV_FAILED;
  }
  if (http->state != PROTOHTTP_BODY && http->state != PROTOHTTP_DONE) {
    return PROTOHTTP_RECV_WAIT;
  }
  if (http->headRequest) {
    return PROTOHTTP_RECV_HEAD;
  }
  if (maximum <= 0) {
    return 0;
  }
  if (minimum <= 0) {
    minimum = 1;
  }
  // The minimum wins, so the caller's buffer must hold at least that many bytes even if it passed
  // a smaller maximum.
  if (maximum < minimum) {
    maximum = minimum;
  }
  if (minimum > http->bufferSize) {
    minimum = http->bufferSize;
  }
  if (maximum > http->bufferSize) {
    maximum = http->bufferSize;
  }
  // A full buffer holding the end of a chunk without its CR LF must make room
  // too, or the chunk step can never finish that chunk.
  const bool chunkStuck = http->chunked && http->dataLength >= http->bufferSize && http->readPosition > 0;
  // Behind readPosition there may be too little space for the minimum: at 4000 of 4096 a minimum
  // of 200 could never be met. Moving the unread bytes to the front makes room, and the update
  // fills it.
  if (http->bufferSize - http->readPosition < minimum || chunkStuck) {
    const int32_t unread = http->dataLength - http->readPosition;
    std::memmove(http->buffer, http->buffer + http->readPosition, unread);
    http->readPosition = 0;
    http->dataLength = unread;
    ProtoHttpUpdate(http);
  }

  int32_t available = 0;
  if (http->chunked) {
    available = ProtoHttpChunk(http, maximum);
    if (http->state == PROTOHTTP_FAILED) {
      return PROTOHTTP_RECV_FAILED;
    }
  } else {
    available = http->dataLength - http->readPosition;
    if (available > maximum) {
      available = maximum;
    }
  }
  // The end is reported only after the last buffered bytes are gone, though the state may have
  // been done for some time.
  if (available <= 0 && http->state == PROTOHTTP_DONE) {
    return PROTOHTTP_RECV_DONE;
  }
  // The last bytes of a body with a known length may be fewer than the minimum; once all has been
  // received they go out anyway.
  if (available < minimum && http->bodyReceived != http->bodyLength) {
    return 0;
  }
  if (available <= 0) {
    return 0;
  }
  if (buffer != nullptr) {
    std::memcpy(buffer, http->buffer + http->readPosition, available);
  }
  http->readPosition += available;
  // Skips the CR LF behind a finished chunk, so that the next call finds a size line. The limit
  // keeps readPosition from passing dataLength.
  if (http->chunked && http->chunkRemaining == 0) {
    http->readPosition += 2;
    if (http->readPosition > http->dataLength) {
      http->readPosition = http->dataLength;
    }
  }
  return available;
}

// Collects the whole body over repeated calls, which must pass the same buffer. Returns the length
// once complete and 0 before that; an empty body also gives 0, so the "done" status is needed to
// tell them apart.
int32_t ProtoHttpRecvAll(ProtoHttpRef* http, char* buffer, int32_t size) {
  while (true) {
    const int32_t room = size - http->receivedTotal - 1;
    if (room <= 0) {
      return PROTOHTTP_RECV_FULL;
    }
    const int32_t got = ProtoHttpRecv(http, buffer + http->receivedTotal, 1, room);
    if (got > 0) {
      http->receivedTotal += got;
      // One byte is reserved for the terminator, and reaching size - 1 counts as full: with a size
      // of 1025, 1023 bytes fit and 1024 report PROTOHTTP_RECV_FULL.
      if (http->receivedTotal >= size - 1) {
        return PROTOHTTP_RECV_FULL;
      }
      continue;
    }
    if (got == PROTOHTTP_RECV_DONE) {
      buffer[http->receivedTotal] = 0;
      return http->receivedTotal;
    }
    if (got == 0 || got == PROTOHTTP_RECV_WAIT) {
      return 0;
    }
    return got;
  }
}

int32_t ProtoHttpControl(ProtoHttpRef* http, NetFourCC selector, int32_t value, const char* text) {
  switch (selector) {
    case NetCode("apnd"):
      // Stays in force for later requests until replaced; a null text clears it. It must be set
      // before the request, which builds its header at once.
      CopyText(http->appendText, kAppendSize, text != nullptr ? text : "",
               text != nullptr ? static_cast<int32_t>(std::strlen(text)) : 0);
      return 0;
    case NetCode("disc"):
      ProtoHttpClose(http, "user request");
      return 0;
    case NetCode("hver"):
      http->checkVersion = value != 0 ? 1 : 0;
      return 0;
    case NetCode("keep"):
      // A following request that cannot reuse the connection sets this back to 0.
      http->keepAlive = value;
      return 0;
    case NetCode("spam"):
      http->verbosity = static_cast<uint8_t>(value);
      return 0;
    case NetCode("time"):
      // Applies from the next time the deadline is moved; a deadline already running keeps its
      // value.
      http->timeout = value;
      return 0;
    default:
      return -1;
  }
}

namespace {

int32_t CopyOut(const char* text, void* buffer, int32_t size) {
  if (buffer != nullptr && size > 0) {
    CopyText(static_cast<char*>(buffer), size, text, static_cast<int32_t>(std::strlen(text)));
  }
  return 0;
}

}  // namespace

// The first group of selectors is answered in any state. The second depends on a parsed header:
// before that it gives -2, and after a failure -1.
int32_t ProtoHttpStatus(ProtoHttpRef* http, NetFourCC selector, void* buffer, int32_t size) {
  switch (selector) {
    case NetCode("code"):
      // Stays -1 until a response header has been parsed.
      return http->statusCode;
    case NetCode("data"):
      if (http->state == PROTOHTTP_BODY || http->state == PROTOHTTP_DONE) {
        return http->dataLength;
      }
      return http->state == PROTOHTTP_FAILED ? -1 : 0;
    case NetCode("done"):
      if (http->state == PROTOHTTP_FAILED) {
        return -1;
      }
      return http->state == PROTOHTTP_DONE ? 1 : 0;
    case NetCode("rtxt"):
      return CopyOut(http->requestHeader, buffer, size);
    case NetCode("sque"):
      return ProtoSslStatus(http->connection, selector, buffer, size);
    case NetCode("time"):
      return http->timedOut;
    default:
      break;
  }
  if (http->state == PROTOHTTP_BODY || http->state == PROTOHTTP_DONE) {
    switch (selector) {
      case NetCode("body"):
        return http->bodyLength;
      case NetCode("date"):
        return http->lastModified;
      case NetCode("head"):
        return http->headerLength;
      case NetCode("htxt"):
        return CopyOut(http->responseHeader, buffer, size);
      default:
        return -1;
    }
  }
  return http->state == PROTOHTTP_FAILED ? -1 : -2;
}

int32_t ProtoHttpState(const ProtoHttpRef* http) { return http->state; }
