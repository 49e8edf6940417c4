#pragma once
// The agent's debug log in the test prefix: switched by the user policy value, read as a log viewer
// would, split into messages (the text after "tavRoCertProp: ", as UTF-8).
#include <windows.h>

#include <string>
#include <vector>

// Sets the user policy value (on) or removes it (off), with any log files of the agent; the destructor
// removes the value and the files again.
class CAgentLogSwitch
{
public:
    explicit CAgentLogSwitch(bool bOn);
    ~CAgentLogSwitch();
    CAgentLogSwitch(const CAgentLogSwitch&) = delete;
    CAgentLogSwitch& operator=(const CAgentLogSwitch&) = delete;
};

std::wstring AgentLogPath();
// The whole file; empty when there is none.
std::string AgentLogText();
std::vector<std::string> AgentLogMessages();
// True once a message contains the piece, within the time.
bool WaitForAgentLog(const std::string& piece, DWORD dwTimeoutMs);
// The first of the patterns (regular expressions, matched against whole messages) that is missing or
// out of order; empty when all appear in this order (messages of other threads may come between).
std::string FirstMissingInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& patterns);
