#pragma once
// Everything a host application includes to use the chat library.
#include "quarochat/IQuaroChatContactManager.h"
#include "quarochat/IQuaroChatManager.h"
#include "quarochat/QuaroChatClient.h"
#include "quarochat/QuaroChatClientDelegate.h"
#include "quarochat/QuaroChatCursorResult.h"
#include "quarochat/QuaroChatDeployment.h"
#include "quarochat/QuaroChatError.h"
#include "quarochat/QuaroChatExecutor.h"
#include "quarochat/QuaroChatLogDelegate.h"
#include "quarochat/QuaroChatMultiDevicesDelegate.h"
#include "quarochat/QuaroChatOptions.h"
#include "quarochat/QuaroChatResult.h"
