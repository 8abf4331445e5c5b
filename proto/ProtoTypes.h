/*
 * Outcome codes shared by the protocol clients, reception and reply classification.
 */
#pragma once
#include <cstdint>

enum eProtoResult : int { ProtoOk = 0, ProtoTimeout = 1, ProtoFail = 2 };
