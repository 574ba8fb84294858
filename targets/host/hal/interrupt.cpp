#include "hal/rova_hal_interrupt.h"

#include <stddef.h>

#include "rova/port/kport.h"

namespace {

struct InterruptName {
    uint8_t exception_number;
    const char* name;
};

/* Exception numbers of the simulated board: the core exceptions, then the
 * peripheral interrupt lines + 16, numbered as on the device. */
constexpr InterruptName kInterruptNames[] = {
    {2, "NMI"},
    {3, "HardFault"},
    {4, "MemManage"},
    {5, "BusFault"},
    {6, "UsageFault"},
    {11, "SVCall"},
    {12, "DebugMon"},
    {14, "PendSV"},
    {15, "SysTick"},
    {19, "RtcWakeup"}, /* line 3 */
    {20, "Flash"}, /* line 4 */
    {21, "Rcc"}, /* line 5 */
    {22, "Exti0"}, /* line 6 */
    {23, "Exti1"}, /* line 7 */
    {24, "Exti2"}, /* line 8 */
    {25, "Exti3"}, /* line 9 */
    {26, "Exti4"}, /* line 10 */
    {27, "Dma1Ch1"}, /* line 11 */
    {28, "Dma1Ch2"}, /* line 12 */
    {29, "Dma1Ch3"}, /* line 13 */
    {30, "Dma1Ch4"}, /* line 14 */
    {31, "Dma1Ch5"}, /* line 15 */
    {32, "Dma1Ch6"}, /* line 16 */
    {33, "Dma1Ch7"}, /* line 17 */
    {34, "Adc1"}, /* line 18 */
    {35, "UsbHp"}, /* line 19 */
    {36, "UsbLp"}, /* line 20 */
    {37, "C2Sev"}, /* line 21 */
    {39, "Exti9_5"}, /* line 23 */
    {41, "Tim1UpTim16"}, /* line 25 */
    {42, "Tim1TrgComTim17"}, /* line 26 */
    {44, "Tim2"}, /* line 28 */
    {46, "I2c1Ev"}, /* line 30 */
    {47, "I2c1Er"}, /* line 31 */
    {48, "I2c3Ev"}, /* line 32 */
    {49, "I2c3Er"}, /* line 33 */
    {50, "Spi1"}, /* line 34 */
    {51, "Spi2"}, /* line 35 */
    {52, "Usart1"}, /* line 36 */
    {53, "Lpuart1"}, /* line 37 */
    {56, "Exti15_10"}, /* line 40 */
    {57, "RtcAlarm"}, /* line 41 */
    {60, "IpccC1Rx"}, /* line 44 */
    {61, "IpccC1Tx"}, /* line 45 */
    {62, "Hsem"}, /* line 46 */
    {63, "Lptim1"}, /* line 47 */
    {64, "Lptim2"}, /* line 48 */
    {67, "Aes1"}, /* line 51 */
    {68, "Aes2"}, /* line 52 */
    {69, "Rng"}, /* line 53 */
    {70, "Fpu"}, /* line 54 */
    {71, "Dma2Ch1"}, /* line 55 */
    {72, "Dma2Ch2"}, /* line 56 */
    {73, "Dma2Ch3"}, /* line 57 */
    {74, "Dma2Ch4"}, /* line 58 */
    {75, "Dma2Ch5"}, /* line 59 */
    {76, "Dma2Ch6"}, /* line 60 */
    {77, "Dma2Ch7"}, /* line 61 */
};

} // namespace

extern "C" {

uint32_t rova_hal_interrupt_get_time_in_isr_total(void) {
    /* Microseconds, the unit of the kernel port's run-time counters. */
    return (uint32_t)kport_isr_time_total();
}

const char* rova_hal_interrupt_get_name(uint8_t exception_number) {
    for(const InterruptName& entry : kInterruptNames) {
        if(entry.exception_number == exception_number) return entry.name;
    }
    return NULL;
}

} // extern "C"
