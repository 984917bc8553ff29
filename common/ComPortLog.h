#pragma once
// What an administrator reads about a program's serial port, the same in both
// programs: which device the "ComPort" number stands for, named again
// whenever that changes (another number, a link pointed elsewhere or gone),
// and why an open failed, named again whenever the reason changes. One port
// per program, so the memory of what was said last is the process's.
namespace qvn::platform {

// "ComPort <n>: <what COM<n> stands for>" at INFO, when that is not what was
// named last (the first call always names it).
void NameComPortDevice(int number);
// An open of COM<number> failed with the errno value `error`: "Cannot open
// comport COM<n> (<device>): <OS error>" at ERROR when the device or the
// reason differs from the last failure's, else only as a detail line, so a
// port that stays missing adds no line every few seconds.
void LogComPortOpenFailed(int number, int error);
// The port opened: a later failure is news again, whatever the last was.
void ComPortOpened();

// Forgets what was said (tests).
void ResetComPortLogForTest();

}  // namespace qvn::platform
