// The script walk: the block finder, the command walk, the actions and the
// removal of blocks. Every scan is bounded by the script area.
#include <cstdio>
#include <cstring>

#include "thrumnet/tagfield/tagfield.h"
#include "thrumnet/weboffer/weboffer_internal.h"

namespace {

// Only ASCII letters fold, so 'a' (97) becomes 65 while bytes of 0x80 and above compare as they
// are, whatever the locale.
int FoldCase(unsigned char byte) { return (byte >= 'a' && byte <= 'z') ? byte - 32 : byte; }

bool SameTextNoCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (FoldCase(static_cast<unsigned char>(*a)) != FoldCase(static_cast<unsigned char>(*b))) {
      return false;
    }
  }
  return *a == *b;
}

// The bound is tested before the byte is read, so a pointer equal to the area end counts as the
// end of text and is not dereferenced.
bool IsEnd(const WebOfferRef* ref, const char* p) { return p >= WebOfferAreaEnd(ref) || *p == 0; }

// The next "%{" from p, or the end of the text.
char* FindOpen(const WebOfferRef* ref, char* p) {
  for (; !IsEnd(ref, p); ++p) {
    if (p[0] == '%' && p + 1 < WebOfferAreaEnd(ref) && p[1] == '{') {
      return p;
    }
  }
  return p;
}

// The "%}" that closes the block whose content starts at p, or the end of the text.
char* FindClose(const WebOfferRef* ref, char* p) {
  for (; !IsEnd(ref, p); ++p) {
    if (p[0] == '%' && p + 1 < WebOfferAreaEnd(ref) && p[1] == '}') {
      return p;
    }
  }
  return p;
}

char* FindPercent(const WebOfferRef* ref, char* p) {
  while (!IsEnd(ref, p) && *p != '%') {
    ++p;
  }
  return p;
}

// Whether the content at p begins with the label and a byte of 0x20 or below.
bool HasLabel(const WebOfferRef* ref, const char* p, const char* label) {
  // For the label "buy", content "buy CMD=" matches, but "buyer" fails because the byte behind the
  // label, 'e', is above 0x20.
  for (; *label != 0; ++p, ++label) {
    if (p >= WebOfferAreaEnd(ref) ||
        FoldCase(static_cast<unsigned char>(*p)) != FoldCase(static_cast<unsigned char>(*label))) {
      return false;
    }
  }
  return p < WebOfferAreaEnd(ref) && static_cast<unsigned char>(*p) <= 0x20;
}

bool IsSpecial(const char* name) { return name[0] == '$'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Moves the text from source up to its end to the start of the area, where it
// becomes the whole script.
void MakeScript(WebOfferRef* ref, char* source) {
  // If a malformed resource header stops WebOfferTextEnd, the new script is cut at that header.
  // Source and target may overlap, hence memmove. Callers must set position and pending
  // themselves, since both still hold addresses from before the move.
  char* end = WebOfferTextEnd(ref, source);
  size_t length = static_cast<size_t>(end - source);
  memmove(ref->script, source, length);
  ref->script[length] = 0;
  WebOfferForgetBlock(ref);
}

// The byte at p as the walk sees it: the body terminator counts as its '%'.
char ScriptByte(const WebOfferRef* ref, const char* p) { return p == ref->bodyEnd ? '%' : *p; }

// The action-list key for a choice: BTN1-GOTO..BTN8-GOTO, ARTICLE0-GOTO..ARTICLE15-GOTO.
void ChoiceKey(int32_t choice, char* key, size_t size) {
  // Choices 1 to 8 map to the buttons and higher ones to the articles, counted from 0: choice 9
  // gives ARTICLE0-GOTO and choice 24 gives ARTICLE15-GOTO.
  if (choice <= 8) {
    snprintf(key, size, "BTN%d-GOTO", static_cast<int>(choice));
  } else {
    snprintf(key, size, "ARTICLE%d-GOTO", static_cast<int>(choice - 9));
  }
}

// Writes the block fields back over the current block's content.
bool WriteBackFields(WebOfferRef* ref) {
  // The two bytes of "%{" stay in place; only the content between them and the "%}" at blockEnd is
  // replaced.
  char* contentStart = ref->blockStart + 2;
  int32_t oldLength = static_cast<int32_t>(ref->blockEnd - contentStart);
  int32_t newLength = static_cast<int32_t>(strlen(ref->fields));
  int32_t difference = newLength - oldLength;
  char* scriptEnd = WebOfferTextEnd(ref, ref->script);
  while (scriptEnd < WebOfferAreaEnd(ref) && *scriptEnd != 0) {
    ++scriptEnd;  // a malformed resource header: the text still ends at a zero
  }
  int64_t scriptLength = scriptEnd - ref->script;
  // The terminating zero counts too: 1000 bytes of text in an area of 1024 can grow by 23 but not
  // by 24. A refusal comes before any byte has moved, so the script is still intact.
  if (scriptEnd >= WebOfferAreaEnd(ref) || scriptLength + 1 + difference > ref->areaSize) {
    return false;
  }
  // The tail, from "%}" through the final zero, must move before the fields are copied, or longer
  // fields would overwrite it. Content of 40 bytes replaced by 52 shifts the tail up by 12.
  memmove(ref->blockEnd + difference, ref->blockEnd, static_cast<size_t>(scriptEnd + 1 - ref->blockEnd));
  memcpy(contentStart, ref->fields, static_cast<size_t>(newLength));
  ref->blockEnd += difference;
  // The walk position usually lies behind this block, so it has to shift with the text it points
  // to.
  if (ref->position != nullptr && ref->position >= contentStart) {
    ref->position += difference;
  }
  return true;
}

}  // namespace

bool WebOfferResourceSize(const WebOfferRef* ref, const char* header, int32_t* size) {
  const char* areaEnd = WebOfferAreaEnd(ref);
  if (areaEnd - header <= WEBOFFER_RESOURCE_HEADER || header[0] != '%' || header[1] != '$' || header[10] != ':') {
    return false;
  }
  // Eight hex digits can reach 4294967295, so the value is kept in 64 bits until the range test
  // has passed; "0000001A" gives 26.
  int64_t value = 0;
  for (int i = 2; i < 10; ++i) {
    int digit = HexValue(header[i]);
    if (digit < 0) {
      return false;
    }
    value = value * 16 + digit;
  }
  // The byte behind the data must still lie inside the area.
  if (value >= areaEnd - (header + WEBOFFER_RESOURCE_HEADER)) {
    return false;
  }
  *size = static_cast<int32_t>(value);
  return true;
}

// Each round steps over one block: its "%{", its "%}", then the first '%' behind it, which may
// open a resource. The special names pick which of these positions to return, and labels are
// compared at each opening. A '$' name that is not handled here matches nothing.
char* WebOfferFindBlock(WebOfferRef* ref, char* start, const char* name) {
  if (start == nullptr || name == nullptr) {
    return nullptr;
  }
  bool passed = false;
  bool last = strcmp(name, "$last") == 0;
  char* p = start;
  for (;;) {
    p = FindOpen(ref, p);
    // This comes before the end test so that "$next" on the last block yields the end of the text
    // instead of null. Until a block has been passed, the opening found is the starting block
    // itself.
    if (passed && strcmp(name, "$next") == 0) {
      return p;
    }
    if (IsEnd(ref, p)) {
      return last ? p : nullptr;
    }
    char* content = p + 2;
    if (strcmp(name, "$head") == 0) return p;
    if (strcmp(name, "$incl") == 0) {
      if (content < WebOfferAreaEnd(ref) && *content == '*') return p;
    } else if (!IsSpecial(name) && HasLabel(ref, content, name)) {
      return p;
    }
    char* close = FindClose(ref, content);
    // For an unclosed block this is the end of the text, not null, so callers must check what the
    // result points at.
    if (strcmp(name, "$tail") == 0) return close;
    passed = true;
    char* percent = IsEnd(ref, close) ? close : FindPercent(ref, close + 2);
    if (!IsEnd(ref, percent) && percent + 1 < WebOfferAreaEnd(ref) && percent[1] == '$') {
      int32_t size = 0;
      // Without a valid size there is no way to tell where the data stops, so the walk cannot go
      // on. "$last" reports the header itself, which lets callers notice that the byte there is
      // not zero.
      if (!WebOfferResourceSize(ref, percent, &size)) {
        return last ? percent : nullptr;
      }
      if (strcmp(name, "$rsrc") == 0) return percent;
      // Resource data may contain zeros or "%{", so it is jumped over, not scanned. A size of 26
      // continues 38 bytes behind the '%'.
      p = percent + WEBOFFER_RESOURCE_HEADER + size;
    } else {
      // "$rsrc" asks only about the first block from start; resources of later blocks do not
      // count.
      if (strcmp(name, "$rsrc") == 0) return nullptr;
      p = percent;
    }
  }
}

char* WebOfferFindLabel(WebOfferRef* ref, const char* label) { return WebOfferFindBlock(ref, ref->script, label); }

char* WebOfferTextEnd(WebOfferRef* ref, char* start) { return WebOfferFindBlock(ref, start, "$last"); }

void WebOfferRestoreBody(WebOfferRef* ref) {
  // The zero covers the '%' of the next block or resource, so any scan across it would stop early
  // until this has run. It is harmless to call when no body is cut.
  if (ref->bodyEnd != nullptr && *ref->bodyEnd == 0) {
    *ref->bodyEnd = '%';
  }
  ref->bodyStart = nullptr;
  ref->bodyEnd = nullptr;
}

void WebOfferForgetBlock(WebOfferRef* ref) {
  // Unlike WebOfferRestoreBody, this writes nothing to the script: after a move, the old bodyEnd
  // address may hold an unrelated byte.
  ref->bodyStart = nullptr;
  ref->bodyEnd = nullptr;
  ref->blockStart = nullptr;
  ref->blockEnd = nullptr;
}

void WebOfferClear(WebOfferRef* ref) {
  // The exit value survives, so once no fetch or display time is pending, WebOfferUpdate returns 1
  // if one was set and -1 otherwise.
  ref->script[0] = 0;
  ref->position = nullptr;
  ref->pending = nullptr;
  ref->downloadPos = nullptr;
  ref->resourceData = nullptr;
  WebOfferForgetBlock(ref);
}

void WebOfferSetExit(WebOfferRef* ref, const char* value) {
  // Values are cut to 255 characters. The null position then ends the walk, as WebOfferCommand
  // finds no block from it.
  snprintf(ref->exitValue, sizeof(ref->exitValue), "%s", value);
  ref->position = nullptr;
}

void WebOfferGoto(WebOfferRef* ref, const char* target) {
  if (SameTextNoCase(target, "$http")) {
    // With no fetched text pending this sets a null position, which ends the walk.
    ref->position = ref->pending;
  } else if (SameTextNoCase(target, "$home")) {
    if (ref->pending != nullptr) {
      MakeScript(ref, ref->pending);
      ref->pending = nullptr;
    }
    // The search must follow the move above, so that it finds the label in the fetched script.
    // Without a "startup" block the walk begins at the top.
    char* startup = WebOfferFindLabel(ref, "startup");
    ref->position = startup != nullptr ? startup : ref->script;
  } else if (SameTextNoCase(target, "$quit")) {
    ref->position = nullptr;
  } else if (strncmp(target, "$exit=", 6) == 0) {
    WebOfferSetExit(ref, target + 6);
  } else if (target[0] == 0 || SameTextNoCase(target, "$next")) {
    // Position stays as it is; during a walk WebOfferCommand has already set it to the following
    // block.
    return;
  } else {
    // An unknown label gives null, so a jump to a missing block ends the offer instead of falling
    // through.
    ref->position = WebOfferFindLabel(ref, target);
  }
}

void WebOfferClearBlocks(WebOfferRef* ref, const char* argument) {
  if (SameTextNoCase(argument, "$all")) {
    // "$all" drops the old script only when fetched text can replace it; otherwise nothing
    // changes.
    if (ref->pending != nullptr) {
      MakeScript(ref, ref->pending);
      ref->pending = nullptr;
      ref->position = ref->script;
    }
    return;
  }
  char* block = WebOfferFindLabel(ref, argument);
  char* next = WebOfferFindBlock(ref, block, "$next");
  char* end = WebOfferTextEnd(ref, ref->script);
  // A nonzero byte at end means the text walk stopped at a malformed resource, so the length of
  // the tail is unknown and nothing is removed. A missing label arrives here as a null block and a
  // null next.
  if (block == nullptr || next == nullptr || end == nullptr || *end != 0 || next > end) {
    return;
  }
  ptrdiff_t length = next - block;
  // The removed span runs up to the next "%{", so the block's body and resources go with it. The
  // extra byte carries the terminating zero along.
  memmove(block, next, static_cast<size_t>(end + 1 - next));
  ref->pending = nullptr;
  if (ref->position != nullptr) {
    // With a block at 100 and the next at 160, a position of 200 becomes 140, while one of 130
    // falls back to 100, where the following block now starts.
    if (ref->position >= next) {
      ref->position -= length;
    } else if (ref->position > block) {
      ref->position = block;
    }
  }
  WebOfferForgetBlock(ref);
}

void WebOfferRunActions(WebOfferRef* ref, const char* list) {
  // A list without ';' is taken as a bare goto target, such as a label or "$home".
  if (strchr(list, ';') == nullptr) {
    WebOfferGoto(ref, list);
    return;
  }
  const char* p = list;
  // An action counts only when a ';' ends it. They run in order, so a later goto overrides an
  // earlier one, and a clear adjusts the position that a goto has just set.
  for (const char* stop = strchr(p, ';'); stop != nullptr; p = stop + 1, stop = strchr(p, ';')) {
    while (p < stop && static_cast<unsigned char>(*p) <= 0x20) ++p;
    const char* verbEnd = p;
    while (verbEnd < stop && static_cast<unsigned char>(*verbEnd) > 0x20) ++verbEnd;
    const char* argument = verbEnd;
    while (argument < stop && (*argument == ' ' || *argument == '\t')) ++argument;
    const char* argumentEnd = stop;
    while (argumentEnd > argument && static_cast<unsigned char>(argumentEnd[-1]) <= 0x20) --argumentEnd;
    char verb[16] = {};
    // The zero fill supplies both terminators. The copy below relies on the list being shorter
    // than WEBOFFER_LIST_SIZE, as WebOfferRunGoto ensures with its buffer.
    char text[WEBOFFER_LIST_SIZE] = {};
    if (verbEnd - p >= static_cast<ptrdiff_t>(sizeof(verb))) {
      continue;  // no verb is that long
    }
    memcpy(verb, p, static_cast<size_t>(verbEnd - p));
    memcpy(text, argument, static_cast<size_t>(argumentEnd - argument));
    if (SameTextNoCase(verb, "goto")) {
      WebOfferGoto(ref, text);
    } else if (SameTextNoCase(verb, "clear")) {
      WebOfferClearBlocks(ref, text);
    } else if (SameTextNoCase(verb, "exit")) {
      WebOfferSetExit(ref, text);
    }
  }
}

void WebOfferRunGoto(WebOfferRef* ref, const char* record, const char* first, const char* second,
                     const char* fallback) {
  // The first key present in the record decides and the rest are ignored. If none is present,
  // position is left alone and the walk goes on where it was.
  const char* keys[] = {first, second, fallback};
  for (const char* key : keys) {
    if (key == nullptr || key[0] == 0) {
      continue;
    }
    const char* value = TagFieldFind(record, key);
    if (value != nullptr) {
      char list[WEBOFFER_LIST_SIZE];
      TagFieldGetString(value, list, sizeof(list), "");
      WebOfferRunActions(ref, list);
      return;
    }
  }
}

const NetFourCC* WebOfferCommand(WebOfferRef* ref) {
  if (ref == nullptr) {
    return nullptr;
  }
  // This must precede every scan: the zero behind the last body would otherwise look like the end
  // of the script.
  WebOfferRestoreBody(ref);
  // GOTO blocks are followed inside one call, at most five of them, so blocks that jump to each
  // other cannot hang the caller.
  for (int pass = 0; pass < 5; ++pass) {
    ref->command = 0;
    WebOfferForgetBlock(ref);
    char* start = WebOfferFindBlock(ref, ref->position, "$head");
    char* end = WebOfferFindBlock(ref, start, "$tail");
    if (start == nullptr || end == nullptr || IsEnd(ref, end)) {
      return nullptr;
    }
    ptrdiff_t length = end - (start + 2);
    // The content needs at least one byte and must leave room for the zero, so lengths from 1 to
    // 8191 pass.
    if (length < 1 || length >= WEBOFFER_FIELDS_SIZE) {
      return nullptr;
    }
    memcpy(ref->fields, start + 2, static_cast<size_t>(length));
    ref->fields[length] = 0;
    NetFourCC command = TagFieldGetToken(TagFieldFind(ref->fields, "CMD"), 0);
    if (command == 0) {
      return nullptr;
    }
    ref->command = command;
    ref->blockStart = start;
    ref->blockEnd = end;
    // Position moves on before any action runs, because "$next" and a GOTO without a matching key
    // rely on it already being there.
    char* next = WebOfferFindBlock(ref, start, "$next");
    ref->position = next;  // null: a malformed resource behind the block ends the offer here
    if (command == WEBOFFER_CMD_GOTO) {
      WebOfferRunGoto(ref, ref->fields, "GOTO", nullptr, "DEFAULT-GOTO");
      continue;
    }
    // The body runs up to the next block, or up to a resource of this block.
    char* bodyStop = next;
    char* percent = FindPercent(ref, end + 2);
    // A resource header in front of the next block ends the body first, which keeps its binary
    // data out of the text.
    if (!IsEnd(ref, percent) && percent + 1 < WebOfferAreaEnd(ref) && percent[1] == '$' &&
        (bodyStop == nullptr || percent < bodyStop)) {
      bodyStop = percent;
    }
    char* body = end + 2;
    while (body < bodyStop && *body >= 0x01 && *body <= 0x20) ++body;
    if (bodyStop != nullptr && body < bodyStop) {
      ref->bodyStart = body;
      // At the end of the script a zero is already there, so nothing is overwritten and bodyEnd
      // stays null.
      if (*bodyStop == '%') {
        *bodyStop = 0;
        ref->bodyEnd = bodyStop;
      }
    }
    // The pointer refers to the record itself, so the next call changes the value behind it.
    return &ref->command;
  }
  return nullptr;
}

void WebOfferAction(WebOfferRef* ref, int32_t choice) {
  if (choice < 1 || choice > WEBOFFER_MAX_CHOICE) {
    WebOfferClear(ref);
    return;
  }
  WebOfferAbandonFetch(ref);
  TagFieldSetNumber(ref->fields, sizeof(ref->fields), "ACTION", choice);
  // The cut body has to be mended before WriteBackFields, which measures the script up to its
  // first zero and would otherwise lose everything behind the body.
  WebOfferRestoreBody(ref);
  // With no current block there is nowhere to write the fields, but the choice's goto is still
  // looked up in them.
  if (ref->blockStart != nullptr && !WriteBackFields(ref)) {
    WebOfferClear(ref);
    return;
  }
  char key[32];
  ChoiceKey(choice, key, sizeof(key));
  WebOfferRunGoto(ref, ref->fields, key, nullptr, "DEFAULT-GOTO");
}

int32_t WebOfferUpdate(WebOfferRef* ref) {
  // Progress runs first so that a state it reaches is seen by the completion step in the same
  // call.
  WebOfferHttpProgress(ref);
  WebOfferFetchCompletion(ref);
  if (ref->fetchState != WEBOFFER_FETCH_IDLE || !WebOfferPassed(ref->displayDeadline)) {
    return 0;
  }
  // Kept just passed, so that a long idle time never wraps it into the future.
  ref->displayDeadline = WebOfferNow();
  // The position may sit on the '%' that the current body's terminator covers; read directly, that
  // zero would report the offer as finished while blocks remain.
  bool more = ref->position != nullptr && ScriptByte(ref, ref->position) != 0;
  return (more || ref->exitValue[0] != 0) ? 1 : -1;
}
