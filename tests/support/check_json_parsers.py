#!/usr/bin/env python3
"""Checks that text from a peer or a server is parsed only by the library's bounded JSON reader
(XQJsonReader: iterative, depth-capped): RapidJSON's own parser (Parse, ParseInsitu, ParseStream
on a document, a Reader or GenericReader) is used nowhere else in the given folders, since its
recursive form lets a deeply nested text overflow the stack.

Usage: check_json_parsers.py ROOT FOLDER...
Each FOLDER is taken relative to ROOT; a folder that does not exist is skipped (so one list serves
before and after a folder moves), but at least one must exist. Prints each use found, exits 1 when
there is one."""
import os
import re
import sys

# The bounded reader itself is the one place that drives RapidJSON's parser.
ALLOWED = {'XQJsonReader.cpp', 'XQJsonReader.h'}
SOURCE_ENDINGS = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inl')

FORBIDDEN = [
    (re.compile(r'(?:\.|->)\s*(?:template\s+)?Parse(?:Insitu|Stream)?\s*(?:<[^;(){}]*>)?\s*\('),
     'RapidJSON parse call'),
    (re.compile(r'\bGenericReader\b'), 'RapidJSON GenericReader'),
    (re.compile(r'\brapidjson\s*::\s*Reader\b'), 'RapidJSON Reader'),
    (re.compile(r'#\s*include\s*[<"]rapidjson/reader\.h[>"]'), 'RapidJSON reader header'),
]
# Once a file names rapidjson, a bare Reader declared in it is RapidJSON's.
BARE_READER = re.compile(r'(?<![\w:])Reader\s+\w+\s*[;({]')

TOKENS = re.compile(
    r'//[^\n]*'                        # line comment
    r'|/\*.*?\*/'                      # block comment
    r'|R"([^(\s]{0,16})\(.*?\)\1"'     # raw string
    r'|"(?:\\.|[^"\\\n])*"'            # string
    r"|'(?:\\.|[^'\\\n])*'",           # character
    re.S)


def strip_comments_and_strings(text):
    """|text| with comments and literals blanked, line breaks kept (so line numbers hold), and
    includes kept as they are."""
    def blank(match):
        token = match.group(0)
        line_start = text.rfind('\n', 0, match.start()) + 1
        if re.match(r'\s*#\s*include\b', text[line_start:match.start()]):
            return token
        return re.sub(r'[^\n]', ' ', token)
    return TOKENS.sub(blank, text)


def uses_in(text):
    """(line, what) of every use of RapidJSON's parser in the source |text|."""
    code = strip_comments_and_strings(text)
    found = []
    patterns = list(FORBIDDEN)
    if 'rapidjson' in code:
        patterns.append((BARE_READER, 'RapidJSON Reader'))
    for pattern, what in patterns:
        for match in pattern.finditer(code):
            found.append((code.count('\n', 0, match.start()) + 1, what))
    return sorted(set(found))


def self_check():
    """The forms the checker must catch, and texts it must leave alone; false on a miss."""
    caught = [
        'rapidjson::Document d;\nd.Parse(text.c_str(), text.size());',
        'doc->Parse<rapidjson::kParseDefaultFlags>(s);',
        'd.ParseInsitu(buffer);',
        'd.ParseStream(stream);',
        'reader.template Parse<kFlags>(stream, handler);',
        'rapidjson::Reader reader;',
        'rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>> r;',
        '#include <rapidjson/reader.h>',
        'using namespace rapidjson;\nReader reader;',
    ]
    left = [
        'XQLog::error() << "Parse presence error";',
        '// description.Parse(text) was recursive',
        'message.ParseFromString(bytes);',
        'tenvik::XQJsonReader::parse(text, document);',
        'DataReader reader(slice);',
    ]
    ok = True
    for sample in caught:
        if not uses_in(sample):
            print(f'checker misses: {sample!r}')
            ok = False
    for sample in left:
        if uses_in(sample):
            print(f'checker flags: {sample!r}')
            ok = False
    return ok


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    if not self_check():
        return 1
    root = os.path.realpath(argv[1])
    folders = []
    for name in argv[2:]:
        path = os.path.realpath(os.path.join(root, name.strip().strip('/')))
        if os.path.commonpath([root, path]) != root:
            print(f'{name}: not inside {root}')
            return 2
        if os.path.isdir(path) and path not in folders:
            folders.append(path)
    if not folders:
        print(f'none of {argv[2:]} exists under {root}')
        return 2
    bad = []
    for folder in folders:
        for dirpath, _, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith(SOURCE_ENDINGS) or name in ALLOWED:
                    continue
                path = os.path.join(dirpath, name)
                text = open(path, errors='replace').read()
                for line, what in uses_in(text):
                    bad.append(f'{os.path.relpath(path, root)}:{line}: {what}: parse through XQJsonReader')
    for line in bad:
        print(line)
    print(f'{len(bad)} uses of RapidJSON\'s parser outside the bounded reader')
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
