// Windows command lines for instance-side programs: the arguments a program
// received, split by the C runtime's rules and kept in UTF-8, and the quoting
// that lets a program it starts split them back the same way.
#pragma once
#include <string>
#include <vector>

std::vector<std::string> commandLineArguments();
// One argument in UTF-8, quoted for a command line.
std::wstring quoteArgument(const std::string& arg);
std::wstring wideText(const std::string& text);
std::string utf8Text(const wchar_t* text);
