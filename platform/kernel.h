// All kernel services of the host layer.
#pragma once

#include "platform/clock.h"
#include "platform/kernel_alarm.h"
#include "platform/kernel_callback.h"
#include "platform/kernel_exit.h"
#include "platform/kernel_intr.h"
#include "platform/kernel_sema.h"
#include "platform/kernel_thread.h"
#include "platform/kernel_types.h"
