// Reading and writing a catalogue's rows directly, as the catalogue tests
// look at what the store left behind.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Every row of a query, each row's columns joined with "|" (NULL as "∅").
std::vector<std::string> rows(const std::filesystem::path& db, const std::string& sql);
// Runs a batch of statements; a failure fails the test.
void exec(const std::filesystem::path& db, const char* sql);
// A viewed row written directly (as the page's earlier sessions left it).
void insert_viewed(const std::filesystem::path& db, const std::string& path, std::int64_t bytes, std::int64_t modified);
// The catalogue's table names, sorted.
std::vector<std::string> tables(const std::filesystem::path& db);

}  // namespace testing_support
