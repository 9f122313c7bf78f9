#pragma once
// What the server's replies carry besides their code: the data port of a 229 (EPSV) or a
// 227 (PASV), the folder of a 257 (PWD, MKD). TEXT is a reply as readReply gives it, every
// line ending in CRLF, but any bytes are handled. Pure functions: no I/O, never block.
#include <cstdint>
#include <string>

namespace ftp {

// The port of a 229 reply: "... (|||port|)", any delimiter in place of '|'. False when
// there is none or it is not a port from 1 to 65535.
bool ParseEpsv(const std::string& text, uint16_t& port);

// The port of a 227 reply "(h1,h2,h3,h4,p1,p2)"; the host part is ignored on purpose (the
// data connection goes to the control connection's peer). False when p1 or p2 is not a
// number from 0 to 255 or the port would be 0.
bool ParsePasv(const std::string& text, uint16_t& port);

// The path of a 257 reply: the text between the first quote and the next lone one,
// doubled quotes undone. False without both quotes.
bool QuotedPath(const std::string& text, std::string& out);

}  // namespace ftp
