// What the tests and their helper process (shmcourier_peer) share: the text
// encoding of the command protocol and the messages of the stress writers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace peer {

inline std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

inline std::string fromHex(const std::string& hex) {
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(value(hex[i]) << 4 | value(hex[i + 1]));
    }
    return bytes;
}

inline uint32_t fnv1a(const std::string& text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

// Message `sequence` of stress writer `writer`: "w<writer>.<sequence>.<letters>.<check>"
// with 0 to 60 letters that depend on both numbers and a checksum of the rest,
// so that a torn, interleaved or misplaced message does not parse.
inline std::string stressMessage(int writer, int sequence) {
    std::string body = "w" + std::to_string(writer) + "." + std::to_string(sequence) + ".";
    int letters = (sequence * 7 + writer * 13) % 61;
    for (int i = 0; i < letters; i++)
        body += static_cast<char>('a' + (sequence * 31 + writer * 17 + i) % 26);
    char check[16];
    std::snprintf(check, sizeof check, ".%08x", fnv1a(body));
    return body + check;
}

// The writer and sequence of a stress message, or false when `token` is not
// exactly one intact stress message.
inline bool parseStressMessage(const std::string& token, int* writer, int* sequence) {
    if (token.size() < 4 || token[0] != 'w') return false;
    size_t dot1 = token.find('.');
    if (dot1 == std::string::npos) return false;
    size_t dot2 = token.find('.', dot1 + 1);
    if (dot2 == std::string::npos || dot2 == dot1 + 1 || dot1 == 1) return false;
    for (size_t i = 1; i < dot2; i++) {
        if (i != dot1 && (token[i] < '0' || token[i] > '9')) return false;
    }
    int w = std::stoi(token.substr(1, dot1 - 1));
    int s = std::stoi(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (token != stressMessage(w, s)) return false;
    *writer = w;
    *sequence = s;
    return true;
}

}  // namespace peer
