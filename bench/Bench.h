#pragma once
// The benchmark's sections and what they share: the run's options and the lists that the figures
// are collected in, printed as one table at the end.
#include <memory>
#include <string>
#include <vector>

#include "Figures.h"

struct CBenchOptions
{
    bool bQuick = false;
    // Card sizes of the agent's card cycles ("16x3,4x3"); empty: all of them.
    std::wstring agentSizes;
};

using CFigureList = std::vector<std::unique_ptr<CFigure>>;

inline CFigure& AddFigure(CFigureList* pList, const std::wstring& name, const wchar_t* pszUnit,
                          const wchar_t* pszAgainst, CGoal goal = CGoal())
{
    pList->push_back(std::make_unique<CFigure>(name, pszUnit, pszAgainst, goal));
    return *pList->back();
}

// Agent (AgentBench.cpp).
void RunAgentCardCycles(const CBenchOptions& options, CFigureList* pFigures);
void RunAgentStartAndClose(const CBenchOptions& options, CFigureList* pFigures);
void RunAgentGrowth(const CBenchOptions& options, CFigureList* pFigures);

// Service (ServiceBench.cpp). The peer check's table read runs first in a run, while the TCP table
// holds only what the run made; the rows it leaves behind last 60 s.
void RunPeerCheckCost(const CBenchOptions& options, CFigureList* pFigures);
void RunServiceLatencyAndThroughput(const CBenchOptions& options, CFigureList* pFigures);
void RunServiceStart(const CBenchOptions& options, CFigureList* pFigures);
void RunServiceGrowth(const CBenchOptions& options, CFigureList* pFigures);
void RunServiceLoop(const CBenchOptions& options, CFigureList* pFigures);
void RunServiceFloods(const CBenchOptions& options, CFigureList* pFigures);
// A cached PACE while another reader's dialog is open, and the reply once a dialog ends.
void RunServiceDialogWaits(const CBenchOptions& options, CFigureList* pFigures);
// Waits (bounded) until the TIME_WAIT rows of earlier figures have gone.
void WaitForQuietTcpTable(DWORD dwMaxWaitMs);

// Both programs idle against an idle Wine program (IdleBench.cpp).
void RunIdle(const CBenchOptions& options, CFigureList* pFigures);

// Starts each helper program once and checks that it does its part (the smoke check of the build).
int RunSelfCheck();
