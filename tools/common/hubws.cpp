/*
 * Answers a WebSocket upgrade, builds unmasked frames and takes incoming ones apart. For the
 * handshake, the client's key is hashed and base64-encoded into the 101 response, while the header
 * helpers read the request text. Outgoing frames all get their header from appendHead, whose
 * layout parseHead reads back. Incoming bytes gather in frameParser's buffer, where next waits for
 * a whole frame, copies its payload out and unmasks the copy. Only the parser keeps state between
 * calls.
 */
#include "hubws.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace hubws {

namespace {

// Folds ASCII letters only, so the locale plays no part. The four-iterator std::equal also makes
// different lengths compare unequal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char x, char y) { return fold(x) == fold(y); });
}

std::string_view trimBlanks(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Returns the raw 20 digest bytes, not hex text, or an empty string when OpenSSL fails.
std::string sha1(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(text.data(), text.size(), md, &mdLen, EVP_sha1(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(md), mdLen);
}

}  // namespace

// ---- The opening handshake ----

std::string base64(std::string_view bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of four characters: 20 bytes give 22 / 3 * 4 = 28.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise
        // spread its sign over the other bits.
        uint32_t v =
            (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    // One byte left gives two characters and two pads: "M" (77) splits into 19 and 16, so "TQ==".
    if (bytes.size() - i == 1) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The key is hashed as the text that was sent, without base64-decoding it, followed by the GUID
// the WebSocket protocol fixes.
std::string acceptFor(std::string_view key) {
    return base64(sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

std::string switchingProtocols(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           acceptFor(key) + "\r\n\r\n";
}

// The first matching line wins, and lines without a colon are skipped. Lines may end in "\r\n" or
// a bare "\n".
std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
    size_t eol = head.find('\n');  // past the request or status line
    while (eol != std::string_view::npos) {
        size_t start = eol + 1;
        eol = head.find('\n', start);
        std::string_view line = head.substr(
            start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the blank line ends the head
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoringCase(line.substr(0, colon), name))
            return std::string(trimBlanks(line.substr(colon + 1)));
    }
    return std::nullopt;
}

bool hasToken(std::string_view list, std::string_view token) {
    for (;;) {
        size_t comma = list.find(',');
        // With no comma left, substr(0, npos) takes the whole remainder, so the last item is
        // compared before the loop gives up.
        if (equalsIgnoringCase(trimBlanks(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// ---- Frames ----

uint32_t keyNumber(const frameHead& h) {
    return (uint32_t(h.key[0]) << 24) | (uint32_t(h.key[1]) << 16) | (uint32_t(h.key[2]) << 8) |
           h.key[3];
}

// Nothing is judged here: reserved bits, unknown opcodes and unmasked frames are reported as they
// stand, for the caller to check.
std::optional<frameHead> parseHead(std::string_view bytes) {
    if (bytes.size() < 2) return std::nullopt;
    auto b0 = uint8_t(bytes[0]);
    auto b1 = uint8_t(bytes[1]);
    frameHead h;
    h.op = b0 & 0x0F;
    h.fin = b0 & 0x80;
    h.rsv = (b0 >> 4) & 0x07;
    h.masked = b1 & 0x80;
    h.length = b1 & 0x7F;
    size_t at = 2;
    if (h.length == 126 || h.length == 127) {
        // 126 and 127 are markers for a big-endian length in the next 2 or 8 bytes: 126, 0x01,
        // 0x2C means 300.
        const size_t n = h.length == 126 ? 2 : 8;
        if (bytes.size() < at + n) return std::nullopt;
        h.length = 0;
        for (size_t i = 0; i < n; ++i)
            h.length = (h.length << 8) | uint8_t(bytes[at + i]);
        at += n;
    }
    if (h.masked) {
        if (bytes.size() < at + 4) return std::nullopt;
        for (size_t i = 0; i < 4; ++i)
            h.key[i] = uint8_t(bytes[at + i]);
        at += 4;
    }
    h.size = at;
    return h;
}

void applyMask(char* p, size_t n, const std::array<uint8_t, 4>& key, size_t offset) {
    // Eight bytes at a time: the key repeated twice, rotated to the offset.
    unsigned char k8[8];
    // With offset 3 the pattern starts key[3], key[0], key[1]. Eight is a multiple of the key's
    // four bytes, so one pattern fits every block.
    for (size_t i = 0; i < 8; ++i)
        k8[i] = key[(offset + i) & 3];
    uint64_t k;
    std::memcpy(&k, k8, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        // memcpy allows p to be unaligned. Byte order doesn't matter, as key and data are loaded
        // the same way.
        std::memcpy(&v, p + i, 8);
        v ^= k;
        std::memcpy(p + i, &v, 8);
    }
    for (; i < n; ++i)
        p[i] = static_cast<char>(p[i] ^ key[(offset + i) & 3]);
}

void appendHead(std::string& out, const headLayout& h) {
    out.push_back(static_cast<char>((h.fin ? 0x80 : 0) | ((h.rsv & 7) << 4) | (h.op & 0x0F)));
    int form = h.lengthForm;
    // 125 still fits the 7-bit form, 126 to 65535 take 16 bits, and 65536 upwards takes 64.
    if (form == 0) form = h.length < 126 ? 7 : h.length <= 0xFFFF ? 16 : 64;
    const uint8_t maskBit = h.key ? 0x80 : 0;
    if (form == 7) {
        out.push_back(static_cast<char>(maskBit | (h.length & 0x7F)));
    } else if (form == 16) {
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>((h.length >> 8) & 0xFF));
        out.push_back(static_cast<char>(h.length & 0xFF));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int i = 7; i >= 0; --i)
            out.push_back(static_cast<char>((h.length >> (8 * i)) & 0xFF));
    }
    if (h.key) out.append(reinterpret_cast<const char*>(h.key->data()), 4);
}

std::string frame(uint8_t op, std::string_view payload, bool fin) {
    std::string out;
    // 10 is the longest unmasked header: two bytes plus an 8-byte length.
    out.reserve(payload.size() + 10);
    appendHead(out, {.op = op, .fin = fin, .length = payload.size()});
    out += payload;
    return out;
}

std::string closeFrame(std::optional<int> status, std::string_view reason) {
    std::string payload;
    // Status 1000 (0x03E8) becomes the bytes 03 E8. Without a status the reason is dropped too,
    // since a payload's first two bytes would be read as the status.
    if (status) {
        payload.push_back(static_cast<char>((*status >> 8) & 0xFF));
        payload.push_back(static_cast<char>(*status & 0xFF));
        payload += reason;
    }
    return frame(opClose, payload);
}

// ---- The parser ----

void frameParser::feed(std::string_view bytes) {
    std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
}

// The returned pointer holds only until the next prepare or feed, which may move or reallocate the
// buffer. buf_.size() is the room available; end_ marks where received data stops.
char* frameParser::prepare(size_t n) {
    // Taken bytes are dropped once they are the larger part of the buffer.
    if (at_ > 0 && (at_ == end_ || at_ >= buf_.size() / 2)) {
        std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
    }
    // At least doubling the size keeps many small reads from reallocating each time.
    if (buf_.size() - end_ < n) buf_.resize(std::max(end_ + n, 2 * buf_.size()));
    return buf_.data() + end_;
}

void frameParser::commit(size_t n) {
    end_ += n;
}

const frameHead* frameParser::head() {
    // The parsed header is kept until next takes the frame, so repeated calls don't parse again.
    // It holds no buffer positions, so it survives prepare moving the bytes.
    if (!head_) head_ = parseHead(std::string_view(buf_).substr(at_, end_ - at_));
    return head_ ? &*head_ : nullptr;
}

bool frameParser::next(frameHead& h, std::string& payload) {
    const frameHead* hp = head();
    // A parsed header means at least hp->size bytes are buffered, so the subtraction can't wrap.
    // Adding size to a huge declared length could.
    if (!hp || buffered() - hp->size < hp->length) return false;
    // Copied before the reset, because hp points into head_.
    h = *hp;
    head_.reset();
    payload.assign(buf_, at_ + h.size, size_t(h.length));
    if (h.masked) applyMask(payload.data(), payload.size(), h.key);
    at_ += h.size + size_t(h.length);
    return true;
}

}  // namespace hubws
