/*
 * Plays a disc drive whose state comes from a script or stays at its default. Drive-state queries
 * consume the script one entry at a time, and activation may replace it with a fixed state; both
 * go through enterState, which notifies the callback. One mutex guards the shared variables, and
 * enterState relies on its callers holding it.
 */
#include "platform/umd.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/kernel_callback.h"

namespace {

std::mutex gLock;
std::vector<int> gScript;
size_t gNext = 0;
int gState = UMD_STATE_DEFAULT;
int gStateAfterActivation = 0;
int gError = 0;
int gActivations = 0;
KernelUid gCallback = 0;

// Moves the drive to a new state and tells the registered callback.
void enterState(int state)
{
    // Compared before the store, so entering the same state again sends no notification.
    const bool changed = state != gState;
    gState = state;
    if (changed && gCallback > 0)
        sceKernelNotifyCallback(gCallback, state);
}

}  // namespace

int sceUmdCheckMedium()
{
    std::lock_guard<std::mutex> lock(gLock);
    // Peeks at the next scripted state without consuming it, so a medium check does not advance
    // the drive. With UMD_STATE_NOT_PRESENT next in the script the answer is 0, even while gState
    // still has the present bit.
    const int state = gNext < gScript.size() ? gScript[gNext] : gState;
    return (state & UMD_STATE_PRESENT) ? 1 : 0;
}

int sceUmdActivate(int mode, const char* drive)
{
    std::lock_guard<std::mutex> lock(gLock);
    if (mode != 1 || !drive || std::strcmp(drive, "disc0:") != 0)
        return static_cast<int>(0x80010016);
    ++gActivations;
    // Zero means that activation leaves the state and the script alone.
    if (gStateAfterActivation) {
        gScript.clear();
        gNext = 0;
        enterState(gStateAfterActivation);
    }
    return 0;
}

int sceUmdGetDriveStat()
{
    std::lock_guard<std::mutex> lock(gLock);
    if (gNext < gScript.size())
        enterState(gScript[gNext++]);
    return gState;
}

int sceUmdGetErrorStat()
{
    std::lock_guard<std::mutex> lock(gLock);
    return gError;
}

int sceUmdRegisterUMDCallBack(KernelUid cbid)
{
    std::lock_guard<std::mutex> lock(gLock);
    gCallback = cbid;
    return 0;
}

int sceUmdUnRegisterUMDCallBack(KernelUid cbid)
{
    std::lock_guard<std::mutex> lock(gLock);
    if (gCallback != cbid)
        return static_cast<int>(0x80010016);
    gCallback = 0;
    return 0;
}

void PlatformUmdScriptStates(const int* states, int count, int stateAfterActivation)
{
    std::lock_guard<std::mutex> lock(gLock);
    // gState is kept here; the first scripted state is entered at the next drive-state query.
    gScript.assign(states, states + count);
    gNext = 0;
    gStateAfterActivation = stateAfterActivation;
}

void PlatformUmdSetErrorStat(int error)
{
    std::lock_guard<std::mutex> lock(gLock);
    gError = error;
}

int PlatformUmdActivations()
{
    std::lock_guard<std::mutex> lock(gLock);
    return gActivations;
}

void PlatformUmdReset()
{
    std::lock_guard<std::mutex> lock(gLock);
    gScript.clear();
    gNext = 0;
    gState = UMD_STATE_DEFAULT;
    gStateAfterActivation = 0;
    gError = 0;
    gActivations = 0;
    gCallback = 0;
}
