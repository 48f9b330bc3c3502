// Address normalisation (NormaliseAddress), the local-host test (IsLocalHost) and comment
// stripping. Works on std::string internally; the fixed-buffer forms copy the result only when it
// fits, so a destination is never overrun. Returns non-zero for success.
#include "server/msgfiles/address.h"

#include <cstring>
#include <string_view>

#include "platform/format.h"

namespace {

// Reduces an address to the mailbox and host that matter for delivery, and decides whether it is
// local. NormaliseAddress first lets Resolve peel off angle brackets, source routes and local host
// names, using IsLocalHost for each host. It then strips comments, adds a domain if asked, and
// finally rewrites the domain through the alias list or the outgoing alias. The text and the local
// flag are handed over only on success. The fixed-buffer forms wrap the std::string ones.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void TrimBlanks(std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) b++;
  while (e > b && IsBlank(s[e - 1])) e--;
  s = s.substr(b, e - b);
}

// The view points into name and is empty when there is no dot, so callers must test for empty
// before comparing.
std::string_view FirstLabel(const char* name) {
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr) return {};
  return std::string_view(name, static_cast<size_t>(dot - name));
}

// "[a.b.c.d]": exactly four decimal parts 0..255 up to the first "]"; canonical dotted form out.
bool ParseLiteral(const char* host, std::string& canonical) {
  if (host[0] != '[') return false;
  const char* end = std::strchr(host, ']');
  if (end == nullptr) return false;
  const char* p = host + 1;
  canonical.clear();
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (*p != '.') return false;
      p++;
    }
    if (p >= end || *p < '0' || *p > '9') return false;
    unsigned value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      // Checking inside the digit loop also keeps a long run of digits from overflowing value.
      if (value > 255) return false;
      p++;
    }
    if (part > 0) canonical += '.';
    canonical += std::to_string(value);
  }
  return p == end;
}

// The pointers are borrowed from the caller and must outlive the call. NormaliseAddress replaces
// null by "" in all of them except gateway, which may stay null. For the node "mail.example.com"
// the suffix is ".example.com".
struct Identity {
  const char* node;
  const char* ip;
  const char* alias;
  const char* aliasList;
  const char* gateway;
  std::string suffix;  // the local node from its first "." on, or empty
};

bool LocalHost(const Identity& id, const std::string& host) {
  return IsLocalHost(host.c_str(), id.node, id.ip, id.alias);
}

// The resolution loop: yields the working text and the local flag, or fails.
int Resolve(const std::string& src, const Identity& id, std::string& w, bool& local) {
  w = src;
  if (src.find('<') == std::string::npos) {
    size_t open = src.find('(');
    size_t close = open == std::string::npos ? std::string::npos : src.find(')', open + 1);
    if (close != std::string::npos) {
      std::string before = src.substr(0, open);
      TrimBlanks(before);
      // "joe@H (Joe)" is taken as "joe@H"; with nothing before the comment keep the whole text,
      // so that "(Joe) joe@H" is not lost.
      if (!before.empty()) w = src.substr(open, close - open) + "<" + before + ">";
    }
  }
  // Each pass removes one layer and starts over, or settles the result. The step limit bounds the
  // work on deeply nested input.
  for (size_t step = 0; step < ADDRESS_ROUTE_STEPS; step++) {
    size_t lt = w.find('<');
    if (lt != std::string::npos) {
      size_t gt = w.find('>', lt + 1);
      if (gt == std::string::npos) return 0;
      w = w.substr(lt + 1, gt - lt - 1);
      continue;
    }
    if (!w.empty() && w[0] == '@') {  // a source route
      size_t sep = w.find_first_of(",:", 1);
      if (sep == std::string::npos) return 0;
      std::string hop = w.substr(1, sep - 1);
      if (hop.empty()) return 0;
      if (LocalHost(id, hop)) {
        size_t colon = w.find(':');
        if (colon == std::string::npos) return 0;  // nothing to drop: it would never end
        w.erase(0, colon + 1);
        continue;
      }
      if (hop.find('.') == std::string::npos) w.insert(sep, id.suffix);
      local = false;
      return 1;
    }
    // The last "@" counts, so the rightmost host is examined first.
    size_t at = w.rfind('@');
    if (at != std::string::npos) {
      std::string domain = w.substr(at + 1);
      if (domain.empty()) return 0;
      if (LocalHost(id, domain)) {
        w.erase(at);
        // With the local domain gone, a "%" as the last separator marks the next host:
        // "joe%other@H" becomes "joe%other", then "joe@other", and the next pass looks at "other".
        // A second "@" in that place is refused, while "a!b" is left for the bang step below.
        size_t k = w.find_last_of("@!%<(");
        if (k != std::string::npos) {
          if (w[k] == '%') w[k] = '@';
          else if (w[k] == '@') return 0;
        }
        continue;
      }
      if (domain.find('.') == std::string::npos) w += id.suffix;
      local = false;
      return 1;
    }
    size_t bang = w.find('!');
    if (bang != std::string::npos) {
      std::string host = w.substr(0, bang);
      if (LocalHost(id, host)) {
        w.erase(0, bang + 1);
        continue;
      }
      // A dotless bang host is routed through the gateway when one is given: "other!joe" becomes
      // "@gw:other!joe".
      if (id.gateway != nullptr && *id.gateway && host.find('.') == std::string::npos)
        w = std::string("@") + id.gateway + ":" + w;
      local = false;
      return 1;
    }
    // No host is left, so the remaining text is a mailbox on this server.
    local = true;
    return 1;
  }
  return 0;  // too many steps
}

const char* OrEmpty(const char* s) { return s ? s : ""; }

}  // namespace

bool IsLocalHost(const char* host, const char* localNode, const char* localIP,
                 const char* outgoingAlias) {
  if (host == nullptr || *host == 0) return false;
  const char* node = OrEmpty(localNode);
  const char* alias = OrEmpty(outgoingAlias);
  const char* ip = OrEmpty(localIP);
  if (*node && TextEqualsNoCase(host, node)) return true;
  if (*alias && TextEqualsNoCase(host, alias)) return true;
  // A dotless host may be the short form of the node or alias: "mail" matches "mail.example.com".
  if (std::strchr(host, '.') == nullptr) {
    std::string_view label = FirstLabel(node);
    if (!label.empty() && TextEqualsNoCase(host, label)) return true;
    label = FirstLabel(alias);
    if (!label.empty() && TextEqualsNoCase(host, label)) return true;
  }
  if (host[0] == '[' && *ip) {
    std::string canonical;
    if (ParseLiteral(host, canonical) && canonical == ip) return true;
  }
  return false;
}

// Angle brackets go first, then comments one by one, until neither remains. An unclosed "<" takes
// the rest of the text, but an unclosed "(" fails with the text possibly already shortened.
int StripAddressComments(std::string& t) {
  for (;;) {
    size_t lt = t.find('<');
    if (lt != std::string::npos) {
      size_t gt = t.find('>', lt + 1);
      t = gt == std::string::npos ? t.substr(lt + 1) : t.substr(lt + 1, gt - lt - 1);
      continue;
    }
    size_t open = t.find('(');
    if (open == std::string::npos) return 1;
    // Counting depth keeps nested comments together: "joe (a (b)) @H" loses the whole outer pair
    // and the blanks around it, giving "joe@H".
    int depth = 0;
    size_t close = std::string::npos;
    for (size_t i = open; i < t.size(); i++) {
      if (t[i] == '(') depth++;
      else if (t[i] == ')' && --depth == 0) {
        close = i;
        break;
      }
    }
    if (close == std::string::npos) return 0;
    size_t a = open, b = close + 1;
    while (a > 0 && IsBlank(t[a - 1])) a--;
    while (b < t.size() && IsBlank(t[b])) b++;
    t.erase(a, b - a);
  }
}

// The buffer is rewritten even when the result is failure, so it may then hold a partly stripped
// text.
int StripAddressComments(char* text) {
  if (text == nullptr) return 0;
  std::string t = text;
  int ok = StripAddressComments(t);
  // The result is never longer than the input, so it fits where the input was.
  std::memcpy(text, t.c_str(), t.size() + 1);
  return ok;
}

// Accepts "<>" with blanks before, between or after the brackets; a null pointer is not a null
// address.
bool IsNullAddress(const char* address) {
  if (address == nullptr) return false;
  const char* p = address;
  while (IsBlank(*p)) p++;
  if (*p++ != '<') return false;
  while (IsBlank(*p)) p++;
  if (*p++ != '>') return false;
  while (IsBlank(*p)) p++;
  return *p == 0;
}

int NormaliseAddress(const char* source, std::string& dest, const char* localNode,
                     const char* localIP, bool* isLocal, bool qualify, bool normalise,
                     bool onlyLocal, bool mapAliases, const char* aliasList,
                     const char* outgoingAlias, const char* bangGateway) {
  dest.clear();
  bool localDummy = false;
  bool& local = isLocal ? *isLocal : localDummy;
  // Cleared before any check, so a failure leaves the caller's flag false.
  local = false;
  if (source == nullptr || std::strlen(source) > ADDRESS_SOURCE_MAX) return 0;
  // The null sender succeeds with an empty dest, so callers must go by the return value and not by
  // the text.
  if (IsNullAddress(source)) return 1;

  Identity id{OrEmpty(localNode), OrEmpty(localIP), OrEmpty(outgoingAlias), OrEmpty(aliasList),
              bangGateway, std::string()};
  if (const char* dot = std::strchr(id.node, '.')) id.suffix = dot;

  const std::string src = source;
  std::string w;
  bool isLoc = false;
  // Without any host separator there is nothing to resolve, and a bare name is local.
  if (src.find_first_of("@%!") == std::string::npos) {
    w = src;
    isLoc = true;
  } else if (!Resolve(src, id, w, isLoc)) {
    return 0;
  }

  if (normalise && (!onlyLocal || isLoc)) {
    if (!StripAddressComments(w)) return 0;
    TrimBlanks(w);
  } else {
    // The source text is restored untouched; from Resolve only the success and the local flag are
    // kept.
    w = src;
  }
  if (w.empty()) return 0;

  // Resolve has removed local domains, so "joe@H" arrives here as "joe" and gets the outgoing
  // alias, or the node when no alias is set.
  if (qualify && w.find_first_of("!@") == std::string::npos) {
    w += '@';
    w += *id.alias ? id.alias : id.node;
  }

  size_t at = w.rfind('@');
  if (at != std::string::npos) {
    std::string_view domain(w.c_str() + at + 1, w.size() - at - 1);
    if (mapAliases) {
      std::string_view list(id.aliasList);
      while (!list.empty()) {
        size_t semi = list.find(';');
        std::string entry(list.substr(0, semi));
        list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
        TrimBlanks(entry);
        if (!entry.empty() && TextEqualsNoCase(domain, entry)) {
          w.replace(at + 1, std::string::npos, id.node);
          // Resolve does not consult the alias list and took this domain for a foreign one, so the
          // flag is corrected here.
          isLoc = true;
          // The loop must end here: domain views the characters of w, which the replace has just
          // changed.
          break;
        }
      }
    } else if (*id.alias && TextEqualsNoCase(domain, id.node)) {
      w.replace(at + 1, std::string::npos, id.alias);
    }
  }
  dest = w;
  local = isLoc;
  return 1;
}

// destSize includes the terminating zero, so a result of 10 characters needs 11. On failure dest
// is an empty string and the flag false.
int NormaliseAddress(const char* source, char* dest, size_t destSize, const char* localNode,
                     const char* localIP, bool* isLocal, bool qualify, bool normalise,
                     bool onlyLocal, bool mapAliases, const char* aliasList,
                     const char* outgoingAlias, const char* bangGateway) {
  if (dest == nullptr || destSize == 0) return 0;
  dest[0] = 0;
  std::string out;
  bool local = false;
  if (isLocal) *isLocal = false;
  if (!NormaliseAddress(source, out, localNode, localIP, &local, qualify, normalise, onlyLocal,
                        mapAliases, aliasList, outgoingAlias, bangGateway))
    return 0;
  if (out.size() >= destSize) return 0;  // never cut an address: a cut one is another address
  std::memcpy(dest, out.c_str(), out.size() + 1);
  if (isLocal) *isLocal = local;
  return 1;
}
