// The body writers of response messages: plain copy, uuencode and base64. Each ends the header
// block, optionally writes MIME headers, reads the file in 16384-byte blocks and builds its
// output in an 8192-byte buffer written out whenever it holds more than 4096 bytes. A failure
// appends its text to the transcript and returns 0; the caller deletes the partial file.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/format.h"
#include "platform/tick.h"
#include "server/responder/responder.h"

namespace {

// The output buffer of an encoder.
struct Out {
  QueueFile& qf;
  Transcript& t;
  std::string buf;
  bool ok = true;
  Out(QueueFile& q, Transcript& tr) : qf(q), t(tr) { buf.reserve(RESPONSE_WRITE_BUFFER); }
  void Put(const char* s, size_t n) {
    buf.append(s, n);
    if (buf.size() > RESPONSE_WRITE_BUFFER / 2) Flush();
  }
  void Put(const std::string& s) { Put(s.data(), s.size()); }
  void Flush() {
    if (ok && !buf.empty() && !QueueFileWrite(qf, buf.data(), buf.size())) {
      t.AppendId(5259u);
      ok = false;
    }
    buf.clear();
  }
};

// Fills the next block (shorter only at the end of the file); false on a read error (5260 in
// the transcript).
bool ReadBlock(int in, std::vector<unsigned char>& block, size_t* got, Transcript& t) {
  std::memset(block.data(), 0, block.size());
  *got = 0;
  while (*got < block.size()) {
    size_t n = 0;
    if (!FileRead(in, block.data() + *got, block.size() - *got, &n)) {
      t.AppendId(5260u);
      return false;
    }
    if (n == 0) break;
    *got += n;
  }
  return true;
}

// The file name for the encoders: the path after its last "/".
bool ShortName(const char* path, std::string* name, Transcript& t) {
  const char* slash = path ? std::strrchr(path, '/') : nullptr;
  if (!slash || !slash[1]) {
    t.AppendId(5261u);
    return false;
  }
  *name = slash + 1;
  return true;
}

bool WriteHead(QueueFile& out, const std::string& text, Transcript& t) {
  if (QueueFileWrite(out, text.data(), text.size())) return true;
  t.AppendId(5259u);
  return false;
}

// Runs `line` over the input in pieces of `lineBytes` (the last one shorter, possibly empty).
template <typename LineFn>
bool EncodeLines(int in, size_t lineBytes, Out& o, LineFn line) {
  std::vector<unsigned char> block(RESPONSE_READ_BLOCK);
  std::vector<unsigned char> pending;
  pending.reserve(lineBytes);
  for (;;) {
    size_t got = 0;
    if (!ReadBlock(in, block, &got, o.t)) return false;
    for (size_t i = 0; i < got; i++) {
      pending.push_back(block[i]);
      if (pending.size() == lineBytes) {
        line(pending.data(), pending.size(), o);
        pending.clear();
      }
    }
    if (!o.ok) return false;
    if (got == 0) break;
  }
  line(pending.data(), pending.size(), o);
  return o.ok;
}

char UuChar(unsigned v) { return v == 0 ? '`' : static_cast<char>((v & 63) + 32); }

void UuLine(const unsigned char* p, size_t n, Out& o) {
  char line[64];
  size_t k = 0;
  line[k++] = UuChar(static_cast<unsigned>(n));
  for (size_t i = 0; i < n; i += 3) {
    unsigned b0 = p[i], b1 = i + 1 < n ? p[i + 1] : 0, b2 = i + 2 < n ? p[i + 2] : 0;
    line[k++] = UuChar(b0 >> 2);
    line[k++] = UuChar(((b0 << 4) | (b1 >> 4)) & 63);
    line[k++] = UuChar(((b1 << 2) | (b2 >> 6)) & 63);
    line[k++] = UuChar(b2 & 63);
  }
  line[k++] = '\r';
  line[k++] = '\n';
  o.Put(line, k);
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void Base64Line(const unsigned char* p, size_t n, Out& o) {
  if (n == 0) return;
  char line[80];
  size_t k = 0;
  for (size_t i = 0; i < n; i += 3) {
    unsigned b0 = p[i], b1 = i + 1 < n ? p[i + 1] : 0, b2 = i + 2 < n ? p[i + 2] : 0;
    line[k++] = kAlphabet[b0 >> 2];
    line[k++] = kAlphabet[((b0 << 4) | (b1 >> 4)) & 63];
    line[k++] = i + 1 < n ? kAlphabet[((b1 << 2) | (b2 >> 6)) & 63] : '=';
    line[k++] = i + 2 < n ? kAlphabet[b2 & 63] : '=';
  }
  line[k++] = '\r';
  line[k++] = '\n';
  o.Put(line, k);
}

}  // namespace

int WritePlainBody(QueueFile& out, int in, const char* path, Transcript& t, bool mime) {
  (void)path;
  std::string head = mime ? "Mime-version: 1.0\r\nContent-type: text/plain; charset=us-ascii\r\n" : "";
  head += "\r\n";
  if (!WriteHead(out, head, t)) return 0;
  std::vector<unsigned char> block(RESPONSE_READ_BLOCK);
  for (;;) {
    size_t got = 0;
    if (!ReadBlock(in, block, &got, t)) return 0;
    if (got == 0) break;
    size_t n = got;
    if (got < block.size() && block[got - 1] == 26) n--;
    if (n > 0 && !QueueFileWrite(out, block.data(), n)) {
      t.AppendId(5259u);
      return 0;
    }
    if (got < block.size()) break;
  }
  return 1;
}

int WriteUuencodedBody(QueueFile& out, int in, const char* path, Transcript& t, bool mime) {
  std::string name;
  if (!ShortName(path, &name, t)) return 0;
  std::string head = mime ? "Mime-version: 1.0\r\nContent-type: text/plain; charset=us-ascii\r\n\r\n"
                          : "\r\n\r\n";
  head += "begin 644 " + name + "\r\n";
  if (!WriteHead(out, head, t)) return 0;
  Out o(out, t);
  if (!EncodeLines(in, 45, o, [](const unsigned char* p, size_t n, Out& w) {
        if (n > 0) UuLine(p, n, w);
      }))
    return 0;
  o.Put(std::string("`\r\nend\r\n"));
  o.Flush();
  return o.ok ? 1 : 0;
}

int WriteBase64Body(QueueFile& out, int in, const char* path, Transcript& t, bool mime) {
  std::string name;
  if (!ShortName(path, &name, t)) return 0;
  char boundary[64];
  Format(boundary, sizeof boundary, "=====================_%ld==_",
         static_cast<long>(static_cast<int32_t>(GetTickCount())));
  std::string head;
  if (mime) {
    head = std::string("Mime-version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"") + boundary +
           "\"\r\n\r\n--" + boundary + "\r\nContent-Type: application/octet-stream; name=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
           name + "\"\r\n\r\n";
  } else {
    head = "\r\n\r\n";
  }
  if (!WriteHead(out, head, t)) return 0;
  Out o(out, t);
  if (!EncodeLines(in, 57, o, Base64Line)) return 0;
  // The closing boundary ends the MIME body; a "====" line inside the part would be read as
  // part of the encoded data.
  o.Put(mime ? std::string("\r\n--") + boundary + "--\r\n" : std::string("====\r\n"));
  o.Flush();
  return o.ok ? 1 : 0;
}
