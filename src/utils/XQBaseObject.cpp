#include "src/utils/XQBaseObject.h"
