#pragma once

#include <string>
#include <vector>

namespace oracle {

// Runs the reference script over one JSON request per element and returns one JSON
// answer per request (empty on failure, with a test failure recorded).
std::vector<std::string> ask(const std::vector<std::string>& requests);

// Field value of a flat JSON answer: the text of a string member, or the literal
// of a number or boolean.
std::string field(const std::string& answer, const std::string& key);

std::string hex(const void* p, size_t n);
std::vector<unsigned char> unhex(const std::string& s);
std::vector<unsigned char> bytes(size_t n, unsigned seed);

}  // namespace oracle
