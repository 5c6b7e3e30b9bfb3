// Checks report output with python3's json and csv modules, parsers that owe
// nothing to ours. When python3 is missing the checks are skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tarnwick::oracle {

inline bool python_available() {
    static const bool available = std::system("python3 -c pass >/dev/null 2>&1") == 0;
    return available;
}

// Runs `script` with the text in a temporary file as sys.argv[1]; the script
// reads the file as strict UTF-8 into `data` and fails by raising.
inline bool python_accepts(const std::string& text, const std::string& script) {
    std::random_device seed;
    const auto dir = std::filesystem::temp_directory_path();
    const auto file = dir / ("tw_report_" + std::to_string(seed()) + "_" + std::to_string(seed()) + ".out");
    const auto program = dir / (file.filename().string() + ".py");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::ofstream code(program, std::ios::binary);
        code << "import csv, io, json, sys\n"
             << "data = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
             << script << "\n";
    }
    const std::string command = "python3 '" + program.string() + "' '" + file.string() + "'";
    const bool ok = std::system(command.c_str()) == 0;
    std::filesystem::remove(file);
    std::filesystem::remove(program);
    return ok;
}

enum class JsonCheck {
    parses,        // one JSON document
    pretty_exact,  // and python's own two-space layout gives the same bytes
    compact_exact, // and python's compact layout gives the same bytes
    lines,         // JSON Lines: every line a compact document, each ending in LF
};

inline void expect_python_json(const std::string& text, JsonCheck check) {
    if (!python_available()) return;
    std::string script;
    switch (check) {
        case JsonCheck::parses:
            script = "json.loads(data)";
            break;
        case JsonCheck::pretty_exact:
            script = "assert json.dumps(json.loads(data), indent=2, ensure_ascii=False) + '\\n' == data";
            break;
        case JsonCheck::compact_exact:
            script = "assert json.dumps(json.loads(data), separators=(',', ':'), ensure_ascii=False) == data";
            break;
        case JsonCheck::lines:
            script =
                "assert data.endswith('\\n')\n"
                "for line in data[:-1].split('\\n'):\n"
                "    assert json.dumps(json.loads(line), separators=(',', ':'), ensure_ascii=False) == line";
            break;
    }
    EXPECT_TRUE(python_accepts(text, script)) << "python3 json rejected:\n" << text;
}

// Every CSV record has `columns` cells; line ends are CR LF.
inline void expect_python_csv(const std::string& text, std::size_t columns) {
    if (!python_available()) return;
    const std::string script =
        "rows = list(csv.reader(io.StringIO(data, newline='')))\n"
        "assert rows and all(len(r) == " + std::to_string(columns) + " for r in rows), rows";
    EXPECT_TRUE(python_accepts(text, script)) << "python3 csv rejected:\n" << text;
}

}  // namespace tarnwick::oracle
