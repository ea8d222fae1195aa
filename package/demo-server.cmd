@echo off
rem Starts the data server with the demo source: eight EEG-like channels at 256 Hz and an
rem ECG-like one at 1 kHz. Stop it with Ctrl+C.
cd /d "%~dp0"
data-server.exe --name "Demo Server" --channel 0:Fp1:256:mixed --channel 1:Fp2:256:mixed --channel 2:C3:256:mixed --channel 3:C4:256:mixed --channel 4:P3:256:mixed --channel 5:P4:256:mixed --channel 6:O1:256:mixed --channel 7:O2:256:mixed --channel 8:ECG:1000:sine %*
