/**
 * Pet service ("MurloSrv", record "murlo"): experience from deeds with daily
 * limits per category, the level from it, and a mood penalty that rises
 * when the device lies unused and falls when it is used.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "rova/core/pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_MURLO "murlo"

typedef enum {
    MurloAppSubGhz = 0,
    MurloAppRfid,
    MurloAppNfc,
    MurloAppIr,
    MurloAppIbutton,
    MurloAppBadusb,
    MurloAppPlugin,
    MurloAppMAX,
} MurloApp;

typedef enum {
    MurloDeedSubGhzReceiverInfo = 0,
    MurloDeedSubGhzSave,
    MurloDeedSubGhzRawRec,
    MurloDeedSubGhzAddManually,
    MurloDeedSubGhzSend,
    MurloDeedSubGhzFrequencyAnalyzer,
    MurloDeedRfidRead,
    MurloDeedRfidReadSuccess,
    MurloDeedRfidSave,
    MurloDeedRfidEmulate,
    MurloDeedRfidAdd,
    MurloDeedNfcRead,
    MurloDeedNfcReadSuccess,
    MurloDeedNfcSave,
    MurloDeedNfcDetectReader,
    MurloDeedNfcEmulate,
    MurloDeedNfcKeyAdd,
    MurloDeedNfcAddSave,
    MurloDeedNfcAddEmulate,
    MurloDeedIrSend,
    MurloDeedIrLearnSuccess,
    MurloDeedIrSave,
    MurloDeedIbuttonRead,
    MurloDeedIbuttonReadSuccess,
    MurloDeedIbuttonSave,
    MurloDeedIbuttonEmulate,
    MurloDeedIbuttonAdd,
    MurloDeedBadUsbPlayScript,
    MurloDeedU2fAuthorized,
    MurloDeedGpioUartBridge,
    MurloDeedPluginStart,
    MurloDeedPluginGameStart,
    MurloDeedPluginGameWin,
    MurloDeedMAX,
    MurloDeedTestLeft = 34,
    MurloDeedTestRight = 35,
} MurloDeed;

typedef struct {
    uint32_t icounter;
    int32_t butthurt; /* 0 when happy mode is on */
    uint64_t timestamp;
    uint8_t level;
    bool level_up_is_pending;
} MurloStats;

typedef struct {
    bool happy_mode;
} MurloSettings;

typedef enum {
    MurloPubsubEventUpdate = 0,
} MurloPubsubEvent;

typedef struct Murlo Murlo;

/* Queues a deed for the service; returns at once (any thread). */
void murlo_deed(MurloDeed deed);
MurloStats murlo_stats(Murlo* murlo);
/* Asks for a save within 30 s. */
void murlo_flush(Murlo* murlo);
void murlo_upgrade_level(Murlo* murlo);
RovaPubSub* murlo_get_pubsub(Murlo* murlo);
void murlo_get_settings(Murlo* murlo, MurloSettings* settings);
void murlo_set_settings(Murlo* murlo, const MurloSettings* settings);

uint8_t murlo_deed_get_weight(MurloDeed deed);
MurloApp murlo_deed_get_app(MurloDeed deed);
uint8_t murlo_deed_get_app_limit(MurloApp app);

int32_t murlo_srv(void* p);

#ifdef __cplusplus
}
#endif
