// The engine's life, its parameters, loading a script, and the records handed
// to the front-end.
#include <cstdio>
#include <cstring>
#include <new>

#include <strings.h>

#include "thrumnet/tagfield/tagfield.h"
#include "thrumnet/weboffer/weboffer_internal.h"

namespace {

// The LKEY and the fields of credit-card forms.
const char* const kSecretKeys[] = {"LKEY",     "FIRSTNAME", "LASTNAME",   "NAMEONCARD", "ADDRESS1",
                                   "ADDRESS2", "CITY",      "STATE",      "POSTCODE",   "COUNTRY",
                                   "EMAIL",    "CARDTYPE",  "CARDNUMBER", "EXPIRYMONTH", "EXPIRYYEAR"};

// Copies a fixed-width text of the caller's record, terminated within its width.
template <size_t N>
void CopyBounded(char (&out)[N], const char (&in)[N]) {
  memcpy(out, in, N);
  // The last byte is given up for the terminator, so a text that fills its whole width loses a
  // character: with N = 4, the bytes "abcd" become "abc".
  out[N - 1] = 0;
}

// The size comes from the destination array, so the widths in the Get records are themselves the
// limits for what a script can put there.
template <size_t N>
void GetString(const WebOfferRef* ref, const char* key, char (&out)[N], const char* fallback = "") {
  TagFieldGetString(TagFieldFind(ref->fields, key), out, static_cast<int32_t>(N), fallback);
}

// Decimal with leading blanks and a sign, up to the first other byte.
int32_t ParseDecimal(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  // Read before the next line steps over the sign, which '+' and '-' share.
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Clamping at each digit keeps the 64-bit value small however many digits follow. "9999999999"
    // gives 2147483647, and with a minus sign -2147483647.
    if (value > INT32_MAX) {
      value = INT32_MAX;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// The fallback is text because it takes the same path as a field. A value without leading digits,
// such as "abc", gives 0 and not the fallback.
int32_t GetDecimal(const WebOfferRef* ref, const char* key, const char* fallback) {
  char text[32];
  TagFieldGetString(TagFieldFind(ref->fields, key), text, sizeof(text), fallback);
  return ParseDecimal(text);
}

// A missing or empty field leaves the button untouched, so the caller must have cleared it: flag 0
// then means unused. "^Buy" gives flag '^' and text "Buy"; plain "Buy" gives flag ' ' and the same
// text.
void ParseButton(const WebOfferRef* ref, const char* key, WebOfferButton* button) {
  char text[64];
  TagFieldGetString(TagFieldFind(ref->fields, key), text, sizeof(text), "");
  if (text[0] == 0) {
    return;
  }
  const char* start = text;
  button->flag = ' ';
  if (*start == '^') {
    button->flag = '^';
    ++start;
  }
  memcpy(button->text, start, strnlen(start, 39));  // the record was cleared: terminated
}

// Keys count from 1 and entries from 0. A gap stays a gap: without BTN2, buttons[1] is unused and
// BTN3 still fills buttons[2], so an entry's position keeps matching its key.
void ParseButtons(const WebOfferRef* ref, WebOfferButton* buttons, int count) {
  for (int i = 0; i < count; ++i) {
    char key[16];
    snprintf(key, sizeof(key), "BTN%d", i + 1);
    ParseButton(ref, key, &buttons[i]);
  }
}

WebOfferColor ParseColor(const WebOfferRef* ref, const char* key) {
  uint32_t word = TagFieldGetAddress(TagFieldFind(ref->fields, key), 0);
  WebOfferColor color;
  color.red = static_cast<uint8_t>(word >> 16);
  color.green = static_cast<uint8_t>(word >> 8);
  color.blue = static_cast<uint8_t>(word);
  // A nonzero word without a top byte counts as opaque: 0x00FF8000 gives red 255, green 128, blue
  // 0 and alpha 255, while 0x80FF8000 keeps its alpha of 128. A missing field reads as 0 and
  // leaves all four parts 0.
  color.alpha = (word != 0 && word < 0x1000000u) ? 255 : static_cast<uint8_t>(word >> 24);
  return color;
}

// Answers a pointer into the engine's fields, not a copy, so it holds only as long as those fields
// are left alone.
const char* ListOrUnknown(const WebOfferRef* ref, const char* key) {
  const char* value = TagFieldFind(ref->fields, key);
  return value != nullptr ? value : "UNKNOWN";
}

// Loads the text behind a bootstrap block that fetches the includes of the text.
void LoadBehindBootstrap(WebOfferRef* ref, const char* text) {
  // URL-FAKE makes WebOfferHttp skip the request and treat the bytes behind the script's zero as
  // already fetched. The text is therefore placed exactly there, and its includes are then loaded
  // like those of a real fetch.
  int written = snprintf(ref->script, static_cast<size_t>(ref->areaSize),
                         "%%{ CMD=http SUCCESS-GOTO=\"$home\" URL-FAKE=1\n%%}");
  // Besides the block and its zero, at least one byte must be left for the text; otherwise the
  // script is left empty.
  if (written < 0 || written + 1 >= ref->areaSize) {
    ref->script[0] = 0;
    return;
  }
  char* behind = ref->script + written + 1;
  size_t room = static_cast<size_t>(WebOfferAreaEnd(ref) - behind);
  // A text longer than the room is cut here, and the zero written last into the area ends it.
  size_t length = strnlen(text, room);
  memcpy(behind, text, length);
  if (length < room) {
    behind[length] = 0;
  }
  ref->script[ref->areaSize - 1] = 0;
}

}  // namespace

WebOfferRef* WebOfferCreate(void* memory, int32_t size) {
  if (size < 0 || (memory != nullptr && reinterpret_cast<uintptr_t>(memory) % alignof(WebOfferRef) != 0)) {
    return nullptr;
  }
  // A caller's buffer holds both record and area, while an own allocation adds the record on top.
  // Size 1000 without memory makes 10060 bytes with an area of 1000; a caller's buffer of 1000 is
  // refused, since 9060 + 257 bytes are the least. The sum is 64-bit so that a size near INT32_MAX
  // cannot overflow, and the cap below makes the later casts fit.
  int64_t total = memory != nullptr ? size : static_cast<int64_t>(size) + WEBOFFER_RECORD_SIZE;
  if (total > WEBOFFER_MAX_TOTAL) total = WEBOFFER_MAX_TOTAL;
  if (total < WEBOFFER_RECORD_SIZE + WEBOFFER_MIN_AREA) {
    return nullptr;
  }
  int32_t group = NetMemGroupCurrent();
  void* own = nullptr;
  if (memory == nullptr) {
    own = NetMemAlloc(static_cast<int32_t>(total), WEBOFFER_MEM_TAG, group);
    if (own == nullptr) {
      return nullptr;
    }
    memory = own;
  }
  WebOfferRef* ref = new (memory) WebOfferRef();  // zeroed
  ref->script = static_cast<char*>(memory) + WEBOFFER_RECORD_SIZE;
  ref->areaSize = static_cast<int32_t>(total - WEBOFFER_RECORD_SIZE);
  ref->script[0] = 0;
  ref->script[ref->areaSize - 1] = 0;
  // Stays null for a caller's buffer, which is how WebOfferDestroy knows not to free it.
  ref->ownMemory = own;
  ref->memGroup = group;
  ref->displayDeadline = WebOfferNow();
  ref->timeoutDeadline = ref->displayDeadline;
  // The pop must follow directly, ahead of both returns below, to keep the group stack balanced.
  NetMemGroupPush(group);
  ref->http = ProtoHttpCreate(WEBOFFER_HTTP_BUFFER);
  NetMemGroupPop();
  if (ref->http == nullptr) {
    if (own != nullptr) NetMemFree(own, WEBOFFER_MEM_TAG, group);
    return nullptr;
  }
  return ref;
}

int32_t WebOfferDestroy(WebOfferRef* ref) {
  if (ref == nullptr) {
    return 0;
  }
  ProtoHttpDestroy(ref->http);
  ref->http = nullptr;
  // The record itself lies in this memory, so nothing may read ref after the free, and the HTTP
  // client has to be destroyed before it.
  if (ref->ownMemory != nullptr) {
    NetMemFree(ref->ownMemory, WEBOFFER_MEM_TAG, ref->memGroup);
  }
  return 0;
}

int32_t WebOfferSetup(WebOfferRef* ref, const WebOfferParams* params) {
  WebOfferParams p = *params;
  CopyBounded(p.pers, params->pers);
  CopyBounded(p.favt, params->favt);
  CopyBounded(p.favp, params->favp);
  CopyBounded(p.prod, params->prod);
  CopyBounded(p.plat, params->plat);
  CopyBounded(p.priv, params->priv);
  CopyBounded(p.lang, params->lang);
  CopyBounded(p.from, params->from);
  CopyBounded(p.slus, params->slus);
  CopyBounded(p.lkey, params->lkey);
  CopyBounded(p.sku, params->sku);
  char* record = ref->params;
  const int32_t size = sizeof(ref->params);
  // Emptied first, so a second call replaces the earlier parameters. WebOfferHttp merges this
  // record into each real request, and include URLs take their $NAME$ values from it.
  record[0] = 0;
  const struct {
    const char* key;
    const char* value;
  } texts[] = {{"PERS", p.pers}, {"FAVT", p.favt}, {"FAVP", p.favp}, {"PROD", p.prod},
               {"PLAT", p.plat}, {"PRIV", p.priv}, {"LANG", p.lang}, {"FROM", p.from},
               {"SLUS", p.slus}, {"LKEY", p.lkey}, {"SKU", p.sku}};
  for (const auto& text : texts) {
    TagFieldSetString(record, size, text.key, text.value);
  }
  return TagFieldSetNumber(record, size, "MEM", p.mem);
}

void WebOfferExecute(WebOfferRef* ref, const char* text) {
  // The fetch state points into the area, so it is reset before the text there is replaced.
  WebOfferAbandonFetch(ref);
  WebOfferClear(ref);
  if (text == nullptr) text = "";
  if (strncmp(text, "http://", 7) == 0 || strncmp(text, "https://", 8) == 0) {
    int written = snprintf(ref->script, static_cast<size_t>(ref->areaSize),
                           "%%{ CMD=http SUCCESS-GOTO=\"$home\" URL-GET=%s\n%%}", text);
    if (written < 0 || written >= ref->areaSize) ref->script[0] = 0;
  } else if (strstr(text, "%{*") != nullptr) {
    LoadBehindBootstrap(ref, text);
  } else {
    size_t length = strnlen(text, static_cast<size_t>(ref->areaSize));
    // The copy takes length + 1 bytes, so the zero must fit as well. A text that is too long is
    // not copied at all, unlike in LoadBehindBootstrap, which cuts it.
    if (length < static_cast<size_t>(ref->areaSize)) {
      memcpy(ref->script, text, length + 1);
    }
  }
  char* startup = WebOfferFindLabel(ref, "startup");
  ref->position = startup != nullptr ? startup : ref->script;
  // An earlier offer's exit value must not answer for this one; until a new one is set,
  // WebOfferResult gives 0.
  ref->exitValue[0] = 0;
}

void WebOfferGetBusy(WebOfferRef* ref, WebOfferBusy* busy) {
  memset(busy, 0, sizeof(*busy));
  GetString(ref, "TITLE", busy->title);
  GetString(ref, "MESG", busy->message, "PLEASE WAIT");
  busy->color = ParseColor(ref, "MESG-RGB");
  ParseButton(ref, "BTN1", &busy->button);
}

void WebOfferGetAlert(WebOfferRef* ref, WebOfferAlert* alert) {
  memset(alert, 0, sizeof(*alert));
  GetString(ref, "TITLE", alert->title);
  GetString(ref, "IMAGE", alert->image);
  GetString(ref, "MESG", alert->message);
  alert->color = ParseColor(ref, "MESG-RGB");
  ParseButtons(ref, alert->buttons, 4);
  // Flag 0 means BTN1 was missing or empty. Only BTN1 decides, so an alert with just a BTN2 gets
  // "OK" as its first button too.
  if (alert->buttons[0].flag == 0) {
    alert->buttons[0].flag = ' ';
    snprintf(alert->buttons[0].text, sizeof(alert->buttons[0].text), "OK");
  }
}

void WebOfferGetPromo(WebOfferRef* ref, WebOfferPromo* promo) {
  memset(promo, 0, sizeof(*promo));
  GetString(ref, "TITLE", promo->title);
  GetString(ref, "MESG", promo->message);
  promo->color = ParseColor(ref, "MESG-RGB");
  ParseButtons(ref, promo->buttons, 4);
  GetString(ref, "PROMO", promo->promoCode);
  GetString(ref, "K-TITLE", promo->codeTitle);
  promo->style = TagFieldGetNumber(TagFieldFind(ref->fields, "STYLE"), 0);
}

void WebOfferGetMenu(WebOfferRef* ref, WebOfferMenu* menu) {
  memset(menu, 0, sizeof(*menu));
  GetString(ref, "TITLE", menu->title);
  ParseButtons(ref, menu->buttons, 8);
}

void WebOfferGetNews(WebOfferRef* ref, WebOfferNews* news) {
  memset(news, 0, sizeof(*news));
  GetString(ref, "TITLE", news->title);
  GetString(ref, "IMAGE", news->image);
  ParseButtons(ref, news->buttons, 4);
  news->color = ParseColor(ref, "NEWS-RGB");
  // Points into the script area rather than at a copy, so the front-end must be done with it
  // before the script changes.
  news->body = ref->bodyStart != nullptr ? ref->bodyStart : "";
  news->style = TagFieldGetNumber(TagFieldFind(ref->fields, "STYLE"), 0);
}

void WebOfferGetCredit(WebOfferRef* ref, WebOfferCredit* credit) {
  memset(credit, 0, sizeof(*credit));
  GetString(ref, "TITLE", credit->title);
  GetString(ref, "MESG", credit->message);
  credit->color = ParseColor(ref, "MESG-RGB");
  ParseButtons(ref, credit->buttons, 4);
  GetString(ref, "FIRSTNAME", credit->firstName);
  GetString(ref, "LASTNAME", credit->lastName);
  GetString(ref, "NAMEONCARD", credit->nameOnCard);
  GetString(ref, "ADDRESS1", credit->address1);
  GetString(ref, "ADDRESS2", credit->address2);
  GetString(ref, "CITY", credit->city);
  GetString(ref, "STATE", credit->state);
  GetString(ref, "POSTCODE", credit->postcode);
  credit->countryList = ListOrUnknown(ref, "COUNTRYLIST");
  GetString(ref, "COUNTRY", credit->country);
  GetString(ref, "EMAIL", credit->email);
  credit->cardList = ListOrUnknown(ref, "CARDLIST");
  GetString(ref, "CARDTYPE", credit->cardType);
  GetString(ref, "CARDNUMBER", credit->cardNumber);
  credit->expiryMonth = GetDecimal(ref, "EXPIRYMONTH", "1");
  credit->expiryYear = GetDecimal(ref, "EXPIRYYEAR", "2004");
  credit->firstYear = GetDecimal(ref, "CC_YEAR_START", "2006");
  credit->lastYear = GetDecimal(ref, "CC_YEAR_END", "2015");
}

// Only the code is taken back, into the field from which WebOfferGetPromo reads it.
void WebOfferSetPromo(WebOfferRef* ref, const WebOfferPromo* promo) {
  WebOfferPromo copy;
  CopyBounded(copy.promoCode, promo->promoCode);
  TagFieldSetString(ref->fields, sizeof(ref->fields), "PROMO", copy.promoCode);
}

// Takes back only what the user can fill in; title, message, colour, buttons, lists and year range
// are ignored. All the keys written here are secret keys, so while the fields hold such values,
// WebOfferHttp refuses to post them to an address that is not https.
void WebOfferSetCredit(WebOfferRef* ref, const WebOfferCredit* credit) {
  WebOfferCredit c;
  CopyBounded(c.firstName, credit->firstName);
  CopyBounded(c.lastName, credit->lastName);
  CopyBounded(c.nameOnCard, credit->nameOnCard);
  CopyBounded(c.address1, credit->address1);
  CopyBounded(c.address2, credit->address2);
  CopyBounded(c.city, credit->city);
  CopyBounded(c.state, credit->state);
  CopyBounded(c.postcode, credit->postcode);
  CopyBounded(c.country, credit->country);
  CopyBounded(c.email, credit->email);
  CopyBounded(c.cardType, credit->cardType);
  CopyBounded(c.cardNumber, credit->cardNumber);
  const struct {
    const char* key;
    const char* value;
  } texts[] = {{"FIRSTNAME", c.firstName}, {"LASTNAME", c.lastName}, {"NAMEONCARD", c.nameOnCard},
               {"ADDRESS1", c.address1},   {"ADDRESS2", c.address2}, {"CITY", c.city},
               {"STATE", c.state},         {"POSTCODE", c.postcode}, {"COUNTRY", c.country},
               {"EMAIL", c.email},         {"CARDTYPE", c.cardType}, {"CARDNUMBER", c.cardNumber}};
  for (const auto& text : texts) {
    TagFieldSetString(ref->fields, sizeof(ref->fields), text.key, text.value);
  }
  TagFieldSetNumber(ref->fields, sizeof(ref->fields), "EXPIRYMONTH", credit->expiryMonth);
  TagFieldSetNumber(ref->fields, sizeof(ref->fields), "EXPIRYYEAR", credit->expiryYear);
}

int32_t WebOfferListItem(WebOfferRef*, char* out, int32_t size, const char* list, int32_t item) {
  if (list == nullptr || out == nullptr || size <= 0 || item < 0) {
    return -1;
  }
  return TagFieldGetDelimited(list, out, size, nullptr, item, ',');
}

// The number comes from the stored value, so a small or missing buffer does not change it. "12abc"
// gives 12. An empty value gives 0 just as "0" does; only the copied text tells them apart.
int32_t WebOfferResult(WebOfferRef* ref, char* out, int32_t size) {
  if (out != nullptr && size > 0) {
    snprintf(out, static_cast<size_t>(size), "%s", ref->exitValue);
  }
  return ParseDecimal(ref->exitValue);
}

// The key needs no terminator. Lengths must match, so "CITYNAME" is not taken for "CITY", while
// case is ignored and "lkey" matches.
bool WebOfferIsSecretKey(const char* key, size_t length) {
  for (const char* secret : kSecretKeys) {
    if (strlen(secret) == length && strncasecmp(secret, key, length) == 0) {
      return true;
    }
  }
  return false;
}

bool WebOfferHoldsSecret(const char* record) {
  for (const char* key : kSecretKeys) {
    // Only the length is asked for; a key that is present with an empty value does not count.
    if (TagFieldGetString(TagFieldFind(record, key), nullptr, 1, "") > 0) {
      return true;
    }
  }
  return false;
}
