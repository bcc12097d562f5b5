// The 'http' command: fetches of more script and of include resources into the
// area behind the script, the $NAME$ substitution in URLs, and resource lookup.
#include <cstdio>
#include <cstring>

#include <strings.h>

#include "thrumnet/base/netlib.h"
#include "thrumnet/tagfield/tagfield.h"
#include "thrumnet/weboffer/weboffer_internal.h"

namespace {

constexpr NetFourCC kStatusData = NetCode("data");
constexpr NetFourCC kStatusCode = NetCode("code");
constexpr NetFourCC kControlTime = NetCode("time");
constexpr int32_t kNameLimit = 128;  // a $NAME$ holds fewer bytes than this
constexpr int32_t kUrlSize = 512;
constexpr int32_t kIncludeUrlSize = 256;
// Upper bound in seconds for the TIME and DISP values a script may ask for.
constexpr int32_t kMaxSeconds = 60;

template <size_t N>
void GetString(const char* record, const char* key, char (&out)[N]) {
  TagFieldGetString(TagFieldFind(record, key), out, static_cast<int32_t>(N), "");
}

int32_t Clamp(int32_t value, int32_t low, int32_t high) { return value < low ? low : (value > high ? high : value); }

// As the HTTP client reads the scheme: lower-case letters before the ':'.
bool IsHttpsUrl(const char* url) {
  while (*url != 0 && static_cast<unsigned char>(*url) < '!') ++url;
  // The test is case-sensitive, so "HTTPS:" counts as not https and the rules that hold back
  // secrets apply to it.
  return strncmp(url, "https:", 6) == 0;
}

// Fixed ASCII ranges, independent of the locale; bytes from 0x80 up are therefore encoded.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encodes every byte that could change a URL's path or query.
void PercentEncode(const char* value, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  // "a b&" becomes "a%20b%26". The output can take three bytes for each input byte plus the zero,
  // and the caller's buffer must allow for that.
  for (; *value != 0; ++value) {
    // Must be unsigned: with a negative char, c >> 4 would index in front of kHex.
    unsigned char c = static_cast<unsigned char>(*value);
    if (IsUnreserved(c)) {
      *out++ = static_cast<char>(c);
    } else {
      *out++ = '%';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 15];
    }
  }
  *out = 0;
}

bool ContainsNoCase(const char* begin, const char* end, const char* needle) {
  size_t length = strlen(needle);
  // The end is exclusive and the needle must fit in front of it, so a match cannot run into the
  // following block.
  for (const char* p = begin; p + length <= end; ++p) {
    if (strncasecmp(p, needle, length) == 0) return true;
  }
  return false;
}

void SetDownloadFrom(WebOfferRef* ref, char* position) {
  ref->downloadPos = position;
  // One byte is held back so that a zero can always follow the received bytes: 100 bytes up to the
  // area's end give a space of 99.
  ref->downloadSpace = static_cast<int32_t>(WebOfferAreaEnd(ref) - position - 1);
}

void SetFetchFailed(WebOfferRef* ref) { ref->fetchState = WEBOFFER_FETCH_FAILED; }

// The engine's own deadline decides a time-out: the client's gives up a second later.
void StartRequest(WebOfferRef* ref) {
  // The signed difference survives a wrap of the millisecond clock: deadline 0x10 and now
  // 0xFFFFFFF0 give 32. A deadline already passed counts as 0.
  int32_t remaining = static_cast<int32_t>(ref->timeoutDeadline - WebOfferNow());
  ProtoHttpControl(ref->http, kControlTime, (remaining > 0 ? remaining : 0) + 1000, nullptr);
  ref->fetchState = WEBOFFER_FETCH_REQUEST;
}

// Drops the carriage returns of received script text; the bytes kept.
int32_t DropCarriageReturns(char* data, int32_t length) {
  // kept never runs ahead of i, so the text can be packed in place.
  int32_t kept = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (data[i] != '\r') data[kept++] = data[i];
  }
  return kept;
}

void WriteResourceSize(WebOfferRef* ref) {
  char* header = ref->resourceData - WEBOFFER_RESOURCE_HEADER;
  // The size is eight hex digits, so 300 bytes read "0000012c:". It is rewritten after each
  // received piece, which keeps the header in step with the data.
  snprintf(header + 2, 10, "%08x:", static_cast<unsigned>(ref->downloadPos - ref->resourceData));
}

// A fetched text must walk to its zero: a resource header whose data would pass
// the area's end fails the fetch.
void FinishScriptBody(WebOfferRef* ref) {
  // The walk starts at fetchStart, not at the download position, so it also serves a fake fetch,
  // whose text was in place beforehand.
  char* end = WebOfferTextEnd(ref, ref->fetchStart);
  if (end == nullptr || *end != 0) {
    SetFetchFailed(ref);
    return;
  }
  // Downloading goes on at the text's own zero, where the first include's resource will be added.
  SetDownloadFrom(ref, end);
  ref->fetchState = WEBOFFER_FETCH_COMPLETE;
}

// Takes all that the client has ready, then returns with the state still at BODY until the next
// poll.
void ReceiveBody(WebOfferRef* ref) {
  for (;;) {
    ProtoHttpUpdate(ref->http);
    if (ref->downloadSpace <= 0) {
      SetFetchFailed(ref);
      return;
    }
    int32_t received = ProtoHttpRecv(ref->http, ref->downloadPos, 1, ref->downloadSpace);
    if (received == PROTOHTTP_RECV_DONE) {
      // resourceData tells the two kinds of body apart: null means script text, which has to be
      // checked, otherwise a resource whose size already stands in its header. Clearing it marks
      // that no include is under way any more.
      if (ref->resourceData == nullptr) {
        FinishScriptBody(ref);
      } else {
        ref->resourceData = nullptr;
        ref->fetchState = WEBOFFER_FETCH_COMPLETE;
      }
      return;
    }
    if (received < 0) {
      SetFetchFailed(ref);
      return;
    }
    if (received == 0) {
      return;
    }
    // Resources are binary and keep every byte; only script text loses its carriage returns, so
    // fewer bytes may be added than were received.
    int32_t appended = ref->resourceData != nullptr ? received : DropCarriageReturns(ref->downloadPos, received);
    ref->downloadPos += appended;
    ref->downloadSpace -= appended;
    *ref->downloadPos = 0;
    if (ref->resourceData != nullptr) {
      WriteResourceSize(ref);
    }
    // A body that uses up the space fails even if it ended right there, because no room is left to
    // ask for more.
    if (ref->downloadSpace <= 0) {
      SetFetchFailed(ref);
      return;
    }
  }
}

// Copies the content of a block behind its label, up to its "%}".
void CopyBlockContent(WebOfferRef* ref, char* block, size_t labelLength, char* out, size_t size) {
  // Skips the "%{" and the label. With a label length of 0, offsets in the copy equal offsets from
  // block + 2, which FetchNextInclude relies on to find the URL key again.
  char* start = block + 2 + labelLength;
  char* end = WebOfferFindBlock(ref, block, "$tail");
  // Without a tail the content is empty; content too long for the buffer is cut.
  size_t length = end != nullptr && end > start ? static_cast<size_t>(end - start) : 0;
  if (length >= size) length = size - 1;
  memcpy(out, start, length);
  out[length] = 0;
}

// Moves the include block to the end of the fetched text, where its resource
// will follow it; the block's new start.
char* MoveIncludeToEnd(WebOfferRef* ref, char* include, char* next) {
  // Copies the block behind the text, then closes the gap. With a block of 40 bytes, everything
  // behind it moves down by 40, copy included, so the text ends where it did before and
  // downloadPos stays right. The copy needs that much free space for a moment, which the caller
  // has checked.
  size_t extent = static_cast<size_t>(next - include);
  char* end = ref->downloadPos;
  memcpy(end, include, extent);
  memmove(include, next, static_cast<size_t>(end + extent - next));
  *end = 0;
  return end - extent;
}

// Starts the fetch of the first include block of the fetched text that still
// has its URL. Leaves the state at COMPLETE when there is none.
void FetchNextInclude(WebOfferRef* ref) {
  char* include = WebOfferFindBlock(ref, ref->fetchStart, "$incl");
  char* next = WebOfferFindBlock(ref, include, "$next");
  if (include == nullptr || next == nullptr || next - include >= ref->downloadSpace ||
      !ContainsNoCase(include, next, "URL=")) {
    return;
  }
  include = MoveIncludeToEnd(ref, include, next);
  // Its fields end at its "%}".
  char content[WEBOFFER_FIELDS_SIZE];
  // A copy with its own zero, so the field search cannot find a URL in a later block.
  CopyBlockContent(ref, include, 0, content, sizeof(content));
  const char* urlValue = TagFieldFind(content, "URL");
  char url[kIncludeUrlSize] = {};
  TagFieldGetString(urlValue, url, sizeof(url), "");
  int32_t seconds = Clamp(TagFieldGetNumber(TagFieldFind(content, "TIME"), 0), 0, kMaxSeconds);
  if (urlValue != nullptr) {
    // The value starts 4 bytes behind the start of "URL=". In the content " URL=x" the value is at
    // 5, so the key is at 1, which is include + 3 in the script.
    memcpy(include + 2 + (urlValue - content) - 4, "UUU", 3);  // never fetched again
  }
  // Failure is the preset result for each early return below. Returning before resourceData is set
  // fails the whole command; returning after it fails only this include, through FailInclude.
  SetFetchFailed(ref);
  if (url[0] == 0 || ref->downloadSpace <= WEBOFFER_MIN_DOWNLOAD) {
    return;
  }
  // The header starts with size 0, so the resource is well-formed before any data arrives.
  memcpy(ref->downloadPos, "%$00000000:", WEBOFFER_RESOURCE_HEADER);
  ref->resourceData = ref->downloadPos + WEBOFFER_RESOURCE_HEADER;
  ref->includeBlock = include;
  SetDownloadFrom(ref, ref->resourceData);
  *ref->downloadPos = 0;
  bool secret = false;
  // Only the engine's parameters are inserted here, not the fields of the current command.
  WebOfferSubstitute(url, sizeof(url), ref->params, &secret);
  if (secret && !IsHttpsUrl(url)) {
    return;
  }
  // Each include extends the running deadline by its own TIME. Without one it adds nothing;
  // TIME=90 is clamped and adds 60000 ms.
  ref->timeoutDeadline += static_cast<uint32_t>(seconds) * 1000u;
  StartRequest(ref);
  ProtoHttpGet(ref->http, url, 0);
}

// The fetched text joins the script behind a line feed.
void JoinFetchedText(WebOfferRef* ref) {
  // fetchStart lies one behind the script's zero. Replacing that zero turns script and fetched
  // text into one text, in which labels of both can be found.
  ref->pending = ref->fetchStart - 1;
  *ref->pending = '\n';
}

void FailInclude(WebOfferRef* ref) {
  char* header = ref->resourceData - WEBOFFER_RESOURCE_HEADER;
  // Drops the partial data by setting the size back to 0; the next include then starts where this
  // data began.
  memcpy(header + 2, "00000000", 8);
  *ref->resourceData = 0;
  SetDownloadFrom(ref, ref->resourceData);
  ref->resourceData = nullptr;
  char content[WEBOFFER_FIELDS_SIZE];
  CopyBlockContent(ref, ref->includeBlock, 0, content, sizeof(content));
  const char* failure = TagFieldFind(content, "FAILURE-GOTO");
  // Without its own FAILURE-GOTO a failed include does not fail the command. With one, the fetch
  // ends here: the text is joined as it stands, further includes are not fetched, and the
  // include's actions run from its own block.
  if (failure == nullptr) {
    ref->fetchState = WEBOFFER_FETCH_COMPLETE;  // the next include is fetched
    return;
  }
  JoinFetchedText(ref);
  ref->pending = nullptr;
  ref->position = ref->includeBlock;
  ref->fetchState = WEBOFFER_FETCH_IDLE;
  char list[WEBOFFER_LIST_SIZE];
  TagFieldGetString(failure, list, sizeof(list), "");
  WebOfferRunActions(ref, list);
}

// Adds the fields of the INCL block; whether they hold a secret.
bool MergeIncludedBlock(WebOfferRef* ref) {
  char label[64];
  GetString(ref->fields, "INCL", label);
  char* block = label[0] != 0 ? WebOfferFindLabel(ref, label) : nullptr;
  if (block == nullptr) {
    return false;
  }
  char content[WEBOFFER_FIELDS_SIZE];
  CopyBlockContent(ref, block, strlen(label), content, sizeof(content));
  TagFieldMerge(ref->fields, sizeof(ref->fields), content);
  // Looks at the block's content and not at the merged fields, which by now also hold the engine's
  // LKEY.
  return WebOfferHoldsSecret(content);
}

// Adds a field for each PARMn ("label.KEY"); whether one of them is a secret.
bool AddParameterFields(WebOfferRef* ref) {
  bool secret = false;
  // Numbers run from 1 and must not have gaps: the first missing PARMn, or one without a dot, ends
  // the list.
  for (int32_t n = 1;; ++n) {
    char parm[64];
    const char* value = TagFieldFindIndexed(ref->fields, "PARM", n);
    if (value == nullptr) break;
    TagFieldGetString(value, parm, sizeof(parm), "");
    // PARM1 with "form.EMAIL" reads EMAIL from the block labelled "form" and adds a field named
    // "form.EMAIL". If there is no such block, nothing is added.
    char* dot = strchr(parm, '.');
    if (dot == nullptr) break;
    *dot = 0;
    char* block = parm[0] != 0 ? WebOfferFindLabel(ref, parm) : nullptr;
    const char* key = dot + 1;
    if (block != nullptr) {
      char text[256];
      TagFieldGetString(TagFieldFind(block + 2 + strlen(parm), key), text, sizeof(text), "");
      // Tested here by the bare key, because the added name "form.EMAIL" would not be recognised
      // as a secret key later.
      secret = secret || (text[0] != 0 && WebOfferIsSecretKey(key, strlen(key)));
      *dot = '.';
      TagFieldSetString(ref->fields, sizeof(ref->fields), parm, text);
    }
  }
  return secret;
}

// The order of the arguments is the order of preference.
const char* FirstPresent(const char* record, const char* a, const char* b, const char* c) {
  const char* value = TagFieldFind(record, a);
  if (value == nullptr) value = TagFieldFind(record, b);
  if (value == nullptr) value = TagFieldFind(record, c);
  return value;
}

}  // namespace

uint32_t WebOfferNow() { return NetClockMs(); }

// The HTTP client is not told. In the idle state it is simply no longer polled, and the next
// request uses it again.
void WebOfferAbandonFetch(WebOfferRef* ref) {
  ref->fetchState = WEBOFFER_FETCH_IDLE;
  ref->resourceData = nullptr;
  ref->pending = nullptr;
}

void WebOfferHttp(WebOfferRef* ref) {
  if (ref->command != WEBOFFER_CMD_HTTP) {
    WebOfferClear(ref);
    return;
  }
  // The fetched text goes behind the whole script, not behind this block's body.
  WebOfferRestoreBody(ref);
  uint32_t now = WebOfferNow();
  // Preset so that a return without a request is handled as a failed fetch by
  // WebOfferFetchCompletion.
  ref->fetchState = WEBOFFER_FETCH_FAILED;
  ref->displayDeadline = now;
  // A real request replaces both deadlines below. A fake fetch keeps these: no display time, and
  // one second to which its includes add theirs.
  ref->timeoutDeadline = now + 1000;
  ref->resourceData = nullptr;
  ref->includeBlock = nullptr;
  ref->pending = nullptr;
  char* end = WebOfferTextEnd(ref, ref->script);
  if (end == nullptr || *end != 0) {
    WebOfferClear(ref);
    return;
  }
  // The script's zero stays between script and fetched text, so the new text is not part of the
  // script until JoinFetchedText.
  ref->fetchStart = end + 1;
  SetDownloadFrom(ref, ref->fetchStart);
  if (ref->downloadSpace < WEBOFFER_MIN_DOWNLOAD) {
    WebOfferClear(ref);
    return;
  }
  // Must come before the zero is written below, which would erase the text waiting at the download
  // position.
  if (TagFieldGetNumber(TagFieldFind(ref->fields, "URL-FAKE"), 0) > 0) {
    ref->fetchState = WEBOFFER_FETCH_FAKE;
    return;
  }
  *ref->downloadPos = 0;
  char* fields = ref->fields;
  const int32_t fieldsSize = sizeof(ref->fields);
  // Taken before the parameters are merged, as their LKEY would make the answer true for scripts
  // that hold no secret of their own.
  bool scriptSecret = WebOfferHoldsSecret(fields);
  TagFieldMerge(fields, fieldsSize, ref->params);
  TagFieldSetNumber(fields, fieldsSize, "MAXLEN", ref->downloadSpace);
  // The call stands left of the || so that the merge happens even when a secret is already known;
  // the same goes for the next line.
  scriptSecret = MergeIncludedBlock(ref) || scriptSecret;
  scriptSecret = AddParameterFields(ref) || scriptSecret;

  char url[kUrlSize];
  TagFieldGetString(FirstPresent(fields, "URL-POST", "URL-GET", "URL"), url, sizeof(url), "");
  if (url[0] == 0) {
    WebOfferClear(ref);
    return;
  }
  // TIME defaults to 30 seconds and is kept within 2 to 60, so TIME=1 waits 2000 ms; DISP defaults
  // to 3 and may be 0.
  int32_t timeout = Clamp(TagFieldGetNumber(TagFieldFind(fields, "TIME"), 30), 2, kMaxSeconds);
  int32_t display = Clamp(TagFieldGetNumber(TagFieldFind(fields, "DISP"), 3), 0, kMaxSeconds);
  ref->timeoutDeadline = now + static_cast<uint32_t>(timeout) * 1000u;
  ref->displayDeadline = now + static_cast<uint32_t>(display) * 1000u;
  bool urlSecret = false;
  WebOfferSubstitute(url, sizeof(url), fields, &urlSecret);

  bool get = TagFieldFind(fields, "URL-GET") != nullptr;
  if (!IsHttpsUrl(url)) {
    // A GET sends only the URL, so only a secret inserted there counts. A POST sends all the
    // fields and is also refused for any secret the script brought in.
    if (urlSecret || (!get && scriptSecret)) {
      return;  // the fetch fails: secrets go out only over https
    }
    TagFieldDelete(fields, "LKEY");  // the engine's own key stays home
  }
  StartRequest(ref);
  bool started = true;
  if (get) {
    ProtoHttpGet(ref->http, url, 0);
  } else {
    int32_t length = static_cast<int32_t>(strlen(fields));
    // A post that does not take the whole record counts as not started.
    started = ProtoHttpPost(ref->http, url, fields, length, 0) >= length;
  }
  if (!started) {
    SetFetchFailed(ref);
    WebOfferClear(ref);
  }
}

// The checks follow the order of the states, so one call can go from the response header through
// the body to the start of the next include. Only response code 200 leads to the body.
void WebOfferHttpProgress(WebOfferRef* ref) {
  if (ref->fetchState == WEBOFFER_FETCH_REQUEST) {
    ProtoHttpUpdate(ref->http);
    int32_t data = ProtoHttpStatus(ref->http, kStatusData, nullptr, 0);
    if (data < 0) {
      SetFetchFailed(ref);
    } else if (data > 0) {
      bool ok = ProtoHttpStatus(ref->http, kStatusCode, nullptr, 0) == 200;
      ref->fetchState = ok ? WEBOFFER_FETCH_BODY : WEBOFFER_FETCH_FAILED;
    }
  }
  if (ref->fetchState == WEBOFFER_FETCH_BODY) {
    ReceiveBody(ref);
  }
  if (ref->fetchState == WEBOFFER_FETCH_FAKE) {
    FinishScriptBody(ref);
  }
  if (ref->fetchState == WEBOFFER_FETCH_COMPLETE) {
    FetchNextInclude(ref);
  }
}

void WebOfferFetchCompletion(WebOfferRef* ref) {
  // A finished fetch is held back until the display time is over.
  if (ref->fetchState == WEBOFFER_FETCH_COMPLETE && WebOfferPassed(ref->displayDeadline)) {
    JoinFetchedText(ref);
    ref->fetchState = WEBOFFER_FETCH_IDLE;
    WebOfferRunGoto(ref, ref->fields, "SUCCESS-GOTO", nullptr, "DEFAULT-GOTO");
    ref->pending = nullptr;
    return;
  }
  if (ref->fetchState == WEBOFFER_FETCH_FAILED) {
    // A resource under way means that the script text itself had arrived, so only the include has
    // failed.
    if (ref->resourceData != nullptr) {
      FailInclude(ref);
      return;
    }
    ref->fetchState = WEBOFFER_FETCH_IDLE;
    ref->pending = ref->downloadPos;  // the end of what arrived: nothing to continue in
    WebOfferRunGoto(ref, ref->fields, "FAILURE-GOTO", nullptr, "DEFAULT-GOTO");
    ref->pending = nullptr;
    return;
  }
  // A fetch whose body and includes are complete waits only for the display time.
  if (ref->fetchState != WEBOFFER_FETCH_IDLE && ref->fetchState != WEBOFFER_FETCH_COMPLETE &&
      WebOfferPassed(ref->timeoutDeadline)) {
    // Back to idle before the goto runs, so the actions do not meet the old fetch.
    WebOfferAbandonFetch(ref);
    WebOfferRunGoto(ref, ref->fields, "TIMEOUT-GOTO", "FAILURE-GOTO", "DEFAULT-GOTO");
  }
}

NetFourCC WebOfferResource(WebOfferRef* ref, WebOfferResourceInfo* info, const char* label) {
  WebOfferResourceInfo found = {};
  if (label != nullptr && label[0] != 0 && label[0] != '$') {
    // While a body is cut off, a zero stands in place of its closing '%'. It is put back for the
    // search, which would otherwise stop there, and cut again afterwards.
    bool cut = ref->bodyEnd != nullptr && *ref->bodyEnd == 0;
    if (cut) *ref->bodyEnd = '%';
    char* block = WebOfferFindLabel(ref, label);
    char* header = WebOfferFindBlock(ref, block, "$rsrc");
    int32_t size = 0;
    if (header != nullptr && WebOfferResourceSize(ref, header, &size)) {
      found.type = TagFieldGetToken(TagFieldFind(block + 2, "TYPE"), 0);
      found.size = size;
      found.block = block;
      found.data = size > 0 ? header + WEBOFFER_RESOURCE_HEADER : nullptr;
    }
    if (cut) *ref->bodyEnd = 0;
  }
  // info is written in any case, zeroed when nothing was found. Its pointers lead into the script
  // area.
  if (info != nullptr) *info = found;
  return found.type;
}

int32_t WebOfferSubstitute(char* text, int32_t size, const char* record, bool* secret) {
  if (text == nullptr || size <= 0) {
    return 0;
  }
  text[strnlen(text, static_cast<size_t>(size - 1))] = 0;
  char* scan = text;
  for (;;) {
    char* open = strchr(scan, '$');
    char* close = open != nullptr ? strchr(open + 1, '$') : nullptr;
    // An unpaired '$', or a name of 128 bytes or more, ends the whole pass and leaves the rest of
    // the text as it is.
    if (close == nullptr || close - open - 1 >= kNameLimit) {
      break;
    }
    char name[kNameLimit];
    size_t nameLength = static_cast<size_t>(close - open - 1);
    memcpy(name, open + 1, nameLength);
    name[nameLength] = 0;
    char value[kNameLimit];
    // An unknown name gives an empty value, so its reference is simply removed.
    TagFieldGetString(TagFieldFind(record, name), value, sizeof(value), "");
    size_t valueLength = strlen(value);
    while (valueLength > 0 && static_cast<unsigned char>(value[valueLength - 1]) <= 0x20) value[--valueLength] = 0;
    char encoded[kNameLimit * 3];
    PercentEncode(value, encoded);
    size_t encodedLength = strlen(encoded);
    // Counts the old text with its reference still in it, so it may stop slightly early: with size
    // 512, a text of 500 and 12 encoded bytes end the pass.
    if (strlen(text) + encodedLength >= static_cast<size_t>(size)) {
      break;
    }
    // The tail moves first, zero included, as a longer value would overwrite it. With NAME "a b",
    // "n=$NAME$&x" becomes "n=a%20b&x".
    memmove(open + encodedLength, close + 1, strlen(close + 1) + 1);
    memcpy(open, encoded, encodedLength);
    if (secret != nullptr && encodedLength > 0 && WebOfferIsSecretKey(name, nameLength)) {
      *secret = true;
    }
    scan = open + encodedLength;
  }
  return static_cast<int32_t>(strlen(text));
}
