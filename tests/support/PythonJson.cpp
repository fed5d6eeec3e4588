/*
 * Writes the texts to a temporary file, lets a Python script compare each with its own compact
 * form, and returns what the script printed before its closing marker.
 */
#include "tests/support/PythonJson.h"

#include <fstream>

#include "tests/support/RunCommand.h"
#include "tests/support/TempDir.h"

namespace xqtest {
namespace {

// One text per line: compact JSON holds no raw line break.
constexpr char kScript[] = R"(
import json, sys
for number, line in enumerate(open(sys.argv[1], encoding='utf-8').read().split('\n')[:-1]):
    try:
        again = json.dumps(json.loads(line), ensure_ascii=False, separators=(',', ':'))
    except ValueError as error:
        print('text %d does not parse: %s' % (number, error))
        continue
    if again != line:
        print('text %d is not compact JSON as Python writes it:\n  ours:   %s\n  Python: %s' % (number, line, again))
print('checked')
)";

}  // namespace

std::string pythonCompactJsonMismatches(const std::vector<std::string>& texts) {
  TempDir dir;
  const std::string file = dir.file("texts.jsonl");
  {
    // The scope closes the stream, so the file is complete before Python opens it.
    std::ofstream out(file, std::ios::binary);
    // The final line break leaves an empty last piece after the split, which the script drops.
    for (const std::string& text : texts) out << text << '\n';
  }
  const CommandResult result =
      runCommand("python3 -c " + shellQuote(kScript) + " " + shellQuote(file) + " 2>&1");
  const std::string done = "checked\n";
  // The marker must end the output, which shows that the script reached its last line. The size
  // check keeps the subtraction from wrapping.
  if (result.exitCode != 0 || result.output.size() < done.size() ||
      result.output.compare(result.output.size() - done.size(), done.size(), done) != 0) {
    return "python3 failed: " + result.output;
  }
  return result.output.substr(0, result.output.size() - done.size());
}

}  // namespace xqtest
