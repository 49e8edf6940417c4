/*
 * Checks, in the current log-on session, why smart-card certificates do or do not reach the user's
 * MY store, and prints the findings as a report. RunDiagnosis first gathers the facts into one
 * DiagnosisFacts: smart-card state, card database, MY store, and the agent's and CAN service's
 * windows. It then prints the sections in a fixed order, each reading those facts. ReportCards
 * collects the certificates it reads from cards into a vector that ReportStore uses to name each
 * stored certificate's card, so the cards section has to come before the store section. Findings
 * are Items or Problems with a Fault, and the report's Finish gives the exit code.
 */
#include "Diagnosis.h"

#include "CardDatabase.h"
#include "CardKeys.h"
#include "DebugLog.h"
#include "ProductNames.h"
#include "ProgramCheck.h"
#include "Report.h"
#include "SmartCardState.h"
#include "StatusWords.h"
#include "StoreCheck.h"
#include "SupportReport.h"

#include <wincrypt.h>
#include <winscard.h>

namespace
{
// What to do, for the problems that share a cure.
const wchar_t kRestartSmartCardServiceCure[] = L"restart the \"Smart Card\" service (SCardSvr), or the PC";
const wchar_t kRegisterCardTypesCure[] =
    L"reinstall (repair) the middleware that registers its card types for tavRoMD.dll, then log off and on";
const wchar_t kReinsertCure[] =
    L"take the card out and insert it again; if it stays, try another reader, then ask the card's issuer";
const wchar_t kIssuerCure[] = L"the card has to be issued (personalised) again: ask the card's issuer";
const wchar_t kRestartAgentCure[] =
    L"log off and on, or end tavRoCertProp (taskkill /IM tavRoCertProp.exe) and start it again";
const wchar_t kRestartServiceCure[] =
    L"log off and on, or end tavRoUI (taskkill /IM tavRoUI.exe) and start it again";
// An answer slower than this is worth a remark: the service may look its client up in the connection
// table first, and each connection in TIME_WAIT on the machine makes that longer.
constexpr DWORD kSlowHelloMs = 2000;

std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

std::wstring Hex(const std::vector<BYTE>& bytes)
{
    return HexBytes(bytes.data(), bytes.size());
}

// Joins with "; " only between reasons, so {"a", "b"} gives "a; b", one reason gives itself, and
// none gives an empty string.
std::wstring JoinReasons(const std::vector<std::wstring>& reasons)
{
    std::wstring text;
    for (const std::wstring& reason : reasons)
        text += (text.empty() ? L"" : L"; ") + reason;
    return text;
}

// What the whole pass learns before it prints the sections that depend on each other.
struct DiagnosisFacts
{
    // Filled once by RunDiagnosis before any section prints; lService, lReaders and lStates tell
    // the sections which parts of it could be read.
    SmartCardSnapshot cards;
    std::vector<CardType> types;
    LONG lTypes = ERROR_SUCCESS;
    std::vector<StoreCertificate> store;
    LONG lStore = ERROR_SUCCESS;
    // agent is tavRoCertProp and service is tavRoUI, each looked up by window class and title;
    // bFound tells whether it was found in this session.
    ProgramWindow agent;
    ProgramWindow service;
};

// A certificate read from a card's key, so that the store section can name the card it came from.
struct CardCertificate
{
    std::wstring reader;
    std::wstring key;
    // Compared byte for byte against the DER of each certificate in MY.
    std::vector<BYTE> der;
};

// True as soon as one card type's verdict is Accepted; an empty list, or one where every card type
// failed a test, gives false, which decides both the card-types problem and whose fault an
// unrecognised card is.
bool HasUsableOwnCardType(const std::vector<CardType>& types)
{
    for (const CardType& type : types)
    {
        if (type.verdict.failed == CardTypeResult::Accepted)
            return true;
    }
    return false;
}

// A card type whose key was written after the agent started: the agent, which reads the database only
// at its start, does not know it (or knows an older form of it).
bool IsNewerThanAgent(const CardType& type, const ProgramWindow& agent)
{
    // A missing agent or an unknown start time (0) gives false, so a card type is never blamed on
    // the agent's age without a known start; a ullWritten of 0 can never be later than a start
    // either.
    return agent.bFound && agent.ullStarted != 0 && type.ullWritten > agent.ullStarted;
}

bool AnyCardToRecognise(const SmartCardSnapshot& cards)
{
    for (const ReaderInfo& reader : cards.readers)
    {
        // A mute card is left out: ReportCards reports it as mute and never tries to recognise it,
        // so it cannot carry the card-type finding.
        if ((reader.dwState & SCARD_STATE_PRESENT) && !(reader.dwState & SCARD_STATE_MUTE))
            return true;
    }
    return false;
}

void ReportSmartCardService(CReport& report, const DiagnosisFacts& facts)
{
    report.Section(L"Smart-card service");
    // Any status but SCARD_S_SUCCESS counts as the service not running, and the status itself is
    // printed in words.
    if (facts.cards.lService == SCARD_S_SUCCESS)
        report.Item(L"running");
    else
        report.Problem(Fault::Pc,
                       L"the smart-card service is not running: PC/SC answers " +
                           StatusWords(static_cast<uint32_t>(facts.cards.lService)),
                       L"start the \"Smart Card\" service (SCardSvr), or connect a reader, which starts it; if the "
                       L"service is disabled, set its start type to Manual");
    // Printed whatever the service's state, and only when there is something to say.
    const std::wstring control = DescribeSmartCardServiceControl();
    if (!control.empty())
        report.Item(control);
}

// The cases are taken in order. A card type of other software is only described, so its verdict's
// reason is never shown. One of this middleware that failed a test gives the first failed test. An
// accepted one is either waiting for the agent's next start or recognised, then qualified. An ATR
// or mask that was not read shows as "?".
std::wstring CardTypeLine(const CardType& type, const ProgramWindow& agent)
{
    const CardTypeValues& values = type.values;
    const CardTypeVerdict& verdict = type.verdict;
    std::wstring line = Quoted(values.name) + L": ATR " +
                        (values.atr == ValueRead::Ok ? HexBytes(values.atrBytes) : std::wstring(L"?")) + L", mask " +
                        (values.mask == ValueRead::Ok ? HexBytes(values.maskBytes) : std::wstring(L"?"));
    if (!verdict.bOwnMinidriver)
        return line + L"; other software (minidriver " +
               (values.minidriver == ValueRead::Ok ? Quoted(values.minidriverText) : std::wstring(L"not given")) +
               L")";
    if (verdict.failed != CardTypeResult::Accepted)
        return line + L"; skipped by the agent: " + verdict.reason;
    line += IsNewerThanAgent(type, agent)
                ? L"; registered (or changed) after tavRoCertProp started: the agent recognises it from its next start"
                : L"; recognised by the agent";
    // The agent keeps as many ATR bytes as the mask has: with a 10-byte ATR and a 4-byte mask,
    // only 4-byte ATRs can match, and the line says so.
    if (values.maskBytes.size() < values.atrBytes.size())
        line += L" (only for ATRs of " + std::to_wstring(values.maskBytes.size()) +
                L" bytes: the agent compares as many bytes as the mask has)";
    // Added after either of the two texts above, so even a card type the agent has yet to learn
    // gets the remark.
    if (verdict.bNeverMatches)
        line += L", but its ATR has bits that its mask clears, so no card can ever match it";
    return line;
}

void ReportCardTypes(CReport& report, const DiagnosisFacts& facts)
{
    report.Section(std::wstring(L"Registered card types (HKLM\\") + ProductNames::kSmartCardDatabaseKey + L")");
    // A read error is only an Item: the types list is then printed as it stands, and the check
    // below still raises the problem when no card type passes.
    if (facts.lTypes != ERROR_SUCCESS)
        report.Item(L"the smart-card database cannot be read: error " + std::to_wstring(facts.lTypes) +
                    (facts.lTypes == ERROR_FILE_NOT_FOUND ? L" (the key does not exist)" : L""));
    else if (facts.types.empty())
        report.Item(L"none");
    for (const CardType& type : facts.types)
        report.Item(CardTypeLine(type, facts.agent));
    // One accepted card type is enough; nothing more is said in this section.
    if (HasUsableOwnCardType(facts.types))
        return;
    // With a card to recognise, that card's finding names the cause; without one, say it here.
    const std::wstring problem = std::wstring(L"no card type that names ") + kMinidriverFileName +
                                 L" passes the agent's tests: no card of this middleware can be recognised";
    // Keeping it an Item here avoids a second Problem for the same cause when the card's own
    // finding already raises one.
    if (AnyCardToRecognise(facts.cards))
        report.Item(problem);
    else
        report.Problem(Fault::Pc, problem, kRegisterCardTypesCure);
}

// The checks go from the service down. No service means nothing is known. No reader, whether PC/SC
// says so or the list is empty, is the reader's fault. Any other listing error is the PC's.
void ReportReaders(CReport& report, const DiagnosisFacts& facts)
{
    report.Section(L"Readers");
    const SmartCardSnapshot& cards = facts.cards;
    if (cards.lService != SCARD_S_SUCCESS)
    {
        report.Item(L"unknown while the smart-card service is not running");
        return;
    }
    if (cards.lReaders == SCARD_E_NO_READERS_AVAILABLE || (cards.lReaders == SCARD_S_SUCCESS && cards.readers.empty()))
    {
        report.Problem(Fault::Reader, L"no smart-card reader is connected",
                       L"connect the reader (or try another USB port or another reader) and check in Device Manager "
                       L"that Windows knows it");
        return;
    }
    if (cards.lReaders != SCARD_S_SUCCESS)
    {
        report.Problem(Fault::Pc,
                       L"the readers cannot be listed: " + StatusWords(static_cast<uint32_t>(cards.lReaders)),
                       kRestartSmartCardServiceCure);
        return;
    }
    // No return here: the readers are still listed, each with whatever state the snapshot holds.
    if (cards.lStates != SCARD_S_SUCCESS)
        report.Problem(Fault::Pc,
                       L"the readers' states cannot be read: " + StatusWords(static_cast<uint32_t>(cards.lStates)),
                       kRestartSmartCardServiceCure);
    for (const ReaderInfo& reader : cards.readers)
    {
        std::wstring line = Quoted(reader.name) + L": " + ReaderStateWords(reader.dwState);
        if (!reader.atr.empty())
            line += L"; ATR " + Hex(reader.atr);
        report.Item(line);
    }
}

// Returns the first certificate whose DER bytes equal der exactly; nullptr when none does.
const StoreCertificate* FindInStore(const std::vector<StoreCertificate>& store, const std::vector<BYTE>& der)
{
    for (const StoreCertificate& certificate : store)
    {
        if (certificate.der == der)
            return &certificate;
    }
    return nullptr;
}

// The provider the agent binds the key's certificate to.
const wchar_t* ExpectedProvider(DWORD dwLegacyKeySpec)
{
    // ReportKey compares this against the provider the stored certificate is bound to.
    return KeyProvBindingForLegacySpec(dwLegacyKeySpec).pszProvName;
}

// Each failure outcome raises a card problem at depth 2 and returns before the certificate is
// recorded, so only a readable certificate reaches pOnCards and the store section. A readable
// certificate is then looked up in MY by its exact bytes, and its binding is checked.
void ReportKey(CReport& report, const DiagnosisFacts& facts, const std::wstring& reader, const CardKey& key,
               bool bTypeNewerThanAgent, std::vector<CardCertificate>* pOnCards)
{
    const std::wstring where = L"key " + Quoted(key.name) + L" on the card in reader " + Quoted(reader);
    const std::wstring head = L"key " + Quoted(key.name) + L" (" + LegacyKeySpecWords(key.dwLegacyKeySpec) + L"): ";
    switch (key.certificate)
    {
    case KeyCertificate::KeyUnopenable:
        report.Problem(Fault::Card, where + L" cannot be opened: " + StatusWords(static_cast<uint32_t>(key.status)),
                       kReinsertCure, 2);
        return;
    case KeyCertificate::None:
        report.Problem(Fault::Card,
                       where + L" has no certificate (no \"SmartCardKeyCertificate\"): nothing of it can appear in MY",
                       kIssuerCure, 2);
        return;
    case KeyCertificate::Unreadable:
        report.Problem(Fault::Card,
                       L"the certificate of " + where + L" cannot be read: " +
                           StatusWords(static_cast<uint32_t>(key.status)),
                       kReinsertCure, 2);
        return;
    case KeyCertificate::NotACertificate:
        report.Problem(Fault::Card,
                       L"the certificate of " + where + L" is not a certificate: its " +
                           std::to_wstring(key.der.size()) +
                           L" bytes are not a DER-encoded X.509 certificate, so the store refuses them",
                       kIssuerCure, 2);
        return;
    case KeyCertificate::Certificate:
        break;
    }

    // Recorded before the store lookup, so ReportStore can name this card even for a certificate
    // that is in MY but bound elsewhere.
    pOnCards->push_back({reader, key.name, key.der});
    report.Item(head + L"certificate " + Quoted(key.subject) + L", valid until " + key.notAfter +
                    (key.bExpired ? L" (EXPIRED)" : L""),
                2);
    const StoreCertificate* pStored = FindInStore(facts.store, key.der);
    if (pStored == nullptr)
    {
        // Order matters. A card type newer than the agent explains the absence first. Only with
        // the agent running and knowing the type is the absence a PC problem. With no agent it is
        // an Item, because ReportAgent already reports that.
        if (bTypeNewerThanAgent)
            report.Item(L"not in MY (tavRoCertProp does not know the card's type yet: see above)", 3);
        else if (facts.agent.bFound)
            report.Problem(Fault::Pc,
                           L"the certificate of " + where + L" is not in MY although tavRoCertProp runs",
                           L"if the card went in just now, run tavrodiag again; otherwise switch the debug log on, "
                           L"restart tavRoCertProp (or log off and on) and read why in its log",
                           3);
        else
            report.Item(L"not in MY (tavRoCertProp is not running)", 3);
        return;
    }
    // Bound means all three agree: the container is the key's name and the provider is the one for
    // its legacy key spec; a certificate bound to another container or provider counts as not
    // bound.
    if (pStored->bBound && pStored->container == key.name && pStored->provider == ExpectedProvider(key.dwLegacyKeySpec))
        report.Item(L"in MY, bound to this key through " + pStored->provider, 3);
    else
        report.Item(L"in MY, but not bound to this key (" +
                        (pStored->bBound ? L"bound to " + Quoted(pStored->container) + L" of " + pStored->provider
                                         : std::wstring(L"no key-provider information")) +
                        L"): applications will not find its key",
                    3);
}

// A listing failure blames the PC and an empty list blames the card; the loop below runs either
// way, over whatever keys holds.
void ReportCardKeys(CReport& report, const DiagnosisFacts& facts, const std::wstring& reader,
                    bool bTypeNewerThanAgent, std::vector<CardCertificate>* pOnCards)
{
    std::vector<CardKey> keys;
    const LONG status = ListCardKeys(reader, &keys);
    if (status != ERROR_SUCCESS)
        report.Problem(Fault::Pc,
                       L"the keys of the card in reader " + Quoted(reader) + L" cannot be listed through " +
                           kSmartCardKeyStorageProvider + L": " + StatusWords(static_cast<uint32_t>(status)),
                       L"take the card out and insert it again; if it stays, reinstall the middleware (its "
                       L"minidriver, tavRoMD.dll, reads the card for Windows)",
                       2);
    else if (keys.empty())
        report.Problem(Fault::Card,
                       L"the card in reader " + Quoted(reader) + L" has no keys: it has no certificates to show",
                       kIssuerCure, 2);
    for (const CardKey& key : keys)
        ReportKey(report, facts, reader, key, bTypeNewerThanAgent, pOnCards);
}

// For each reader holding a card, a mute card is a card fault; any other card is matched against
// the card types, and only a recognised card has its keys and certificates reported. pOnCards
// gathers the readable certificates for ReportStore.
void ReportCards(CReport& report, const DiagnosisFacts& facts, std::vector<CardCertificate>* pOnCards)
{
    report.Section(L"Cards");
    // With no service or no readers nothing is seen, and NothingToCheck is not called; that is
    // left to the case of readers without cards.
    if (facts.cards.lService != SCARD_S_SUCCESS || facts.cards.readers.empty())
    {
        report.Item(L"none seen");
        return;
    }
    bool bAnyCard = false;
    for (const ReaderInfo& reader : facts.cards.readers)
    {
        if (!(reader.dwState & SCARD_STATE_PRESENT))
            continue;
        bAnyCard = true;
        const std::wstring inReader = L"the card in reader " + Quoted(reader.name);
        if (reader.dwState & SCARD_STATE_MUTE)
        {
            report.Problem(Fault::Card, inReader + L" does not answer (it is mute)",
                           L"take it out and insert it again; if it stays mute, try another reader, then another card");
            continue;
        }
        const CardRecognition recognition = RecogniseCard(facts.types, reader.atr.data(), reader.atr.size());
        if (recognition.iMatch < 0)
        {
            // With a card type of this middleware that the agent accepts, the card is another one; without
            // one, the PC's registration is at fault.
            if (HasUsableOwnCardType(facts.types))
                report.Problem(Fault::Card,
                               inReader + L" (ATR " + Hex(reader.atr) +
                                   L") is not of a card type that the agent recognises: " +
                                   JoinReasons(recognition.reasons),
                               L"use a card of this middleware; if it is one, its card type is registered wrongly: "
                               L"reinstall the middleware");
            else
                report.Problem(Fault::Pc,
                               inReader + L" (ATR " + Hex(reader.atr) +
                                   L") is not of a card type that the agent recognises: " +
                                   JoinReasons(recognition.reasons),
                               kRegisterCardTypesCure);
            continue;
        }
        // iMatch indexes the same types vector that was passed to RecogniseCard.
        const CardType& type = facts.types[static_cast<size_t>(recognition.iMatch)];
        const bool bTypeNewerThanAgent = IsNewerThanAgent(type, facts.agent);
        report.Item(Quoted(reader.name) + L": card type " + Quoted(type.values.name) + L", recognised by the agent");
        // The card is still reported under its type, and its keys are still listed; the problem
        // says the running agent does not know that type yet.
        if (bTypeNewerThanAgent)
            report.Problem(Fault::Pc,
                           L"card type " + Quoted(type.values.name) +
                               L" was registered (or changed) after tavRoCertProp started: the agent reads the "
                               L"smart-card database only when it starts, so it does not recognise the card yet",
                           kRestartAgentCure, 2);
        // Only an Item: the keys are still read below.
        if (reader.dwState & SCARD_STATE_EXCLUSIVE)
            report.Item(L"another application holds the card exclusively: the agent cannot read it meanwhile", 2);
        ReportCardKeys(report, facts, reader.name, bTypeNewerThanAgent, pOnCards);
    }
    // Set by any reader with a card present, mute or not, so a mute card alone does not count as
    // no card.
    if (!bAnyCard)
    {
        report.Item(L"no card in any reader: a card's certificates appear only while the card is in a reader");
        report.NothingToCheck(L"no card in any reader");
    }
}

// Only certificates bound to a smart-card provider are listed, each matched by its exact DER bytes
// against those ReportCards read from cards.
void ReportStore(CReport& report, const DiagnosisFacts& facts, const std::vector<CardCertificate>& onCards)
{
    report.Section(L"Certificates in MY bound to a smart-card provider");
    if (facts.lStore != ERROR_SUCCESS)
    {
        report.Problem(Fault::Pc,
                       L"the current user's store MY cannot be opened: error " + std::to_wstring(facts.lStore),
                       L"log off and on; if it stays, the user's profile is damaged");
        return;
    }
    bool bAny = false;
    for (const StoreCertificate& certificate : facts.store)
    {
        if (!IsBoundToSmartCard(certificate))
            continue;
        bAny = true;
        std::wstring line = Quoted(certificate.subject) + L", valid until " + certificate.notAfter + L", key " +
                            Quoted(certificate.container) + L" of " + certificate.provider + L": ";
        const CardCertificate* pOnCard = nullptr;
        // No break: if the same certificate was read from two cards, the last reader in the list
        // is named.
        for (const CardCertificate& onCard : onCards)
        {
            if (onCard.der == certificate.der)
                pOnCard = &onCard;
        }
        if (pOnCard != nullptr)
            line += L"from the card in reader " + Quoted(pOnCard->reader);
        else
            line += L"from no card present now (the agent removes such certificates when it starts, on suspend "
                    L"and at log-off)";
        report.Item(line);
    }
    if (!bAny)
        report.Item(L"none");
}

void ReportAgent(CReport& report, const DiagnosisFacts& facts)
{
    // Whether the agent runs is known only from its window being found in this session.
    if (facts.agent.bFound)
        report.Item(L"tavRoCertProp (certificates): running, process " + std::to_wstring(facts.agent.dwPid));
    else
        report.Problem(Fault::Pc,
                       L"tavRoCertProp is not running in this session: nothing puts the card's certificates into MY",
                       L"log off and on (the Run value tavRoCertProp starts it), or start tavRoCertProp.exe; if it "
                       L"does not stay, reinstall");
}

// Answered gives an empty text, and Failed falls out of the switch to the Winsock error. The
// timeout is shown in whole seconds: 1500 ms reads as "1 s".
std::wstring HelloProblem(const HelloOutcome& outcome, const std::wstring& endpoint, DWORD dwTimeoutMs)
{
    switch (outcome.result)
    {
    case HelloResult::Answered:
        return std::wstring();
    case HelloResult::Refused:
        return L"cannot connect to " + endpoint + L": connection refused. Is tavRoUI running?";
    case HelloResult::Closed:
        return L"tavRoUI at " + endpoint + L" closed the connection without a hello (it serves only programs of "
                                           L"its own user and log-on session)";
    case HelloResult::NoAnswer:
        return L"tavRoUI at " + endpoint + L" does not answer a hello within " +
               std::to_wstring(dwTimeoutMs / 1000) + L" s";
    case HelloResult::WrongAnswer:
        // What came is not shown: whatever answers there might send anything, a CAN included.
        return L"the program at " + endpoint + L" answers, but not with tavRoUI's hello: another program may have "
                                               L"that port";
    case HelloResult::Failed:
        break;
    }
    return L"cannot talk to " + endpoint + L": Winsock error " + std::to_wstring(outcome.wsaError);
}

void ReportCanService(CReport& report, const ProgramWindow& window, DWORD dwTimeoutMs)
{
    const std::wstring published =
        std::wstring(L"HKCU\\") + ServiceRegistry::kServiceKey + L"\\" + ServiceRegistry::kSrvAccess;
    if (window.bFound)
        report.Item(L"tavRoUI (CAN prompts): running, process " + std::to_wstring(window.dwPid));
    else
        report.Problem(Fault::Pc, L"tavRoUI is not running in this session: nobody can ask for a CAN",
                       L"log off and on (the Run value tavRoUI starts it), or start tavRoUI.exe; if it does not stay, "
                       L"reinstall");

    const PublishedPort port = ReadPublishedPort();
    switch (port.state)
    {
    case PortState::Missing:
        // Without a running tavRoUI the missing port is only an Item: the not-running problem
        // above already covers it.
        if (window.bFound)
            report.Problem(Fault::Pc, L"tavRoUI runs but has published no port (no " + published + L")",
                           kRestartServiceCure + std::wstring(L"; check that the user can write HKCU\\") +
                               ServiceRegistry::kServiceKey,
                           2);
        else
            report.Item(L"no port published (no " + published + L")", 2);
        return;
    case PortState::WrongType:
        report.Problem(Fault::Pc, published + L" is not a REG_DWORD: clients cannot find tavRoUI",
                       L"delete the value, then " + std::wstring(kRestartServiceCure), 2);
        return;
    case PortState::OutOfRange:
        report.Problem(Fault::Pc, published + L" holds " + std::to_wstring(port.dwPort) + L", which is no TCP port",
                       L"delete the value, then " + std::wstring(kRestartServiceCure), 2);
        return;
    case PortState::Published:
        break;
    }

    const std::wstring endpoint =
        L"127.0.0.1:" + std::to_wstring(port.dwPort) + L" (published in " + published + L")";
    report.Item(L"port " + std::to_wstring(port.dwPort) + L", published in " + published, 2);
    HelloOutcome outcome = SayHello(port.dwPort, dwTimeoutMs);
    // A service that checks who connected may not know this client yet when it looks (seen under Wine,
    // where a connection's owner shows only after its first send): one more try tells that from a refusal.
    const bool bSecondTry = outcome.result == HelloResult::Closed;
    // Only Closed gets the second try; a refusal, a timeout or a wrong answer is reported as it
    // came.
    if (bSecondTry)
        outcome = SayHello(port.dwPort, dwTimeoutMs);
    if (outcome.result == HelloResult::Answered)
    {
        std::wstring line = bSecondTry ? L"answers the hello, at the second try: it closed the first connection "
                                         L"without one"
                                       : L"answers the hello";
        // Tenths of a second by integer division: 2345 ms gives 2345 / 1000 = 2 and 2345 % 1000 /
        // 100 = 3, so "2.3 s".
        if (outcome.dwAnswerMs >= kSlowHelloMs)
            line += L" (slowly: after " + std::to_wstring(outcome.dwAnswerMs / 1000) + L"." +
                    std::to_wstring(outcome.dwAnswerMs % 1000 / 100) +
                    L" s; clients that wait less give up)";
        report.Item(line, 2);
        return;
    }
    const std::wstring problem = HelloProblem(outcome, endpoint, dwTimeoutMs);
    // With tavRoUI not running, a refused connection means a stale value rather than a second
    // fault, so it is only an Item.
    if (!window.bFound && outcome.result == HelloResult::Refused)
        report.Item(L"the published port is left over from an earlier run: nothing listens on it", 2);
    else
        report.Problem(Fault::Pc, problem,
                       outcome.result == HelloResult::WrongAnswer
                           ? L"end the program that holds the port, then " + std::wstring(kRestartServiceCure)
                           : std::wstring(kRestartServiceCure),
                       2);
}

// Any failure to read the file's attributes, not only a missing file, reads as "not written yet";
// the size joins the high and low 32-bit halves.
std::wstring FileSizeWords(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return L"not written yet";
    const ULONGLONG cb = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return std::to_wstring(cb) + L" bytes";
}

// When the switch is unset, one line is printed and nothing more. When it is set, it shows as on
// or off with the key that set it. Only when it is on are the programs' log files listed with
// their sizes.
void ReportDebugLog(CReport& report)
{
    report.Section(L"Debug log");
    const std::wstring machine = std::wstring(L"HKLM\\") + ProductNames::kPolicyKey + L"\\" + kDebugLogValue;
    const std::wstring user = std::wstring(L"HKCU\\") + ProductNames::kPolicyKey + L"\\" + kDebugLogValue;
    const DebugLogSwitch logSwitch = ReadDebugLogSwitch();
    switch (logSwitch.source)
    {
    case DebugLogSource::None:
        report.Item(L"off (neither " + machine + L" nor " + user + L" is set; a DWORD 1 in either switches it on)");
        return;
    case DebugLogSource::MachinePolicy:
        report.Item(std::wstring(logSwitch.bOn ? L"on" : L"off") + L" (set by " + machine + L")");
        break;
    case DebugLogSource::UserPolicy:
        report.Item(std::wstring(logSwitch.bOn ? L"on" : L"off") + L" (set by " + user + L", which overrides " +
                    machine + L")");
        break;
    }
    if (!logSwitch.bOn)
        return;
    report.Item(L"the programs read it when they start: restart them after a change");
    // A program whose log path comes back empty is left out.
    for (const wchar_t* pszProgram : {ProductNames::kAgentProgram, ProductNames::kServiceProgram})
    {
        const std::wstring path = DebugLogFilePath(pszProgram);
        if (!path.empty())
            report.Item(path + L": " + FileSizeWords(path), 2);
    }
}
}  // namespace

// All facts are read before the first line is printed, so every section sees the same snapshot.
// The exit code comes from the report's Finish; only a report file that cannot be written replaces
// it with kReportNotWritten.
int RunDiagnosis(CConsoleOut& out, DWORD dwHelloTimeoutMs, const std::wstring& reportFile)
{
    DiagnosisFacts facts;
    facts.cards = ReadSmartCardState();
    facts.lTypes = ReadCardDatabase(&facts.types);
    facts.lStore = ReadMyStore(&facts.store);
    facts.agent = FindProgramWindow(ProductNames::kAgentWindowClass, ProductNames::kAgentWindowTitle);
    facts.service = FindProgramWindow(ProductNames::kServiceWindowClass, ProductNames::kServiceWindowTitle);

    CReport report(out);
    report.Line(L"tavrodiag: why smart-card certificates do or do not appear, checked in this log-on session");
    ReportSmartCardService(report, facts);
    ReportCardTypes(report, facts);
    ReportReaders(report, facts);
    std::vector<CardCertificate> onCards;
    ReportCards(report, facts, &onCards);
    ReportStore(report, facts, onCards);
    report.Section(L"Programs in this session");
    ReportAgent(report, facts);
    ReportCanService(report, facts.service, dwHelloTimeoutMs);
    ReportDebugLog(report);
    const int nExitCode = static_cast<int>(report.Finish());
    if (reportFile.empty())
        return nExitCode;
    // The appendix gets 0 as the process id of a program that was not found.
    const std::wstring text = report.Text() + SupportAppendix(facts.agent.bFound ? facts.agent.dwPid : 0,
                                                              facts.service.bFound ? facts.service.dwPid : 0);
    if (!WriteReportFile(reportFile, text))
    {
        // The failure goes to standard error; the line naming the file goes to out only when the
        // file was written.
        CConsoleOut err(STD_ERROR_HANDLE);
        err.Line(L"tavrodiag: the report could not be written to \"" + reportFile + L"\" (error " +
                 std::to_wstring(GetLastError()) + L")");
        return kReportNotWritten;
    }
    out.Line(L"The report, with the programs' versions, their settings and the ends of their debug logs, is in \"" +
             reportFile + L"\".");
    return nExitCode;
}
