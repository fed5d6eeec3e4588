#include "foundation/XQBaseObject.h"
