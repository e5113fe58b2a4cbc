@echo off
rem The program behind the Zabbix agent's status.query keys on Windows: runs
rem status-query.exe beside it and prints what zabbix-item prints on Linux.
rem
rem   zabbix-item.cmd line   ADDRESS [PORT]
rem       the report line alone, users:N maxusers:M, zeros when the query failed;
rem   zabbix-item.cmd result ADDRESS [PORT]
rem       the report line, then ok:1, or ok:0 and error:<the tool's message>.
rem
rem An empty PORT means the tool's default port, 5121. The value is all on
rem standard output and the exit status is 0, so the agent stores what is
rem printed. STATUS_QUERY, when set, names another status-query.exe. The agent
rem refuses key parameters with quotes and with & | < > ( ) unless its
rem UnsafeUserParameters allows them, so none reaches the command lines below.
setlocal EnableExtensions DisableDelayedExpansion
set "tool=%~dp0status-query.exe"
if defined STATUS_QUERY set "tool=%STATUS_QUERY%"
set "query="%~2""
if not "%~3"=="" set "query="%~2" "%~3""

if "%~1"=="line" goto line
if "%~1"=="result" goto result
>&2 echo usage: zabbix-item line^|result ADDRESS [PORT]
exit /b 2

:line
"%tool%" %query% 2>nul
exit /b 0

:result
rem The tool's line and its message go to files of their own, so that the
rem two can be told apart; the exit status says whether the query succeeded.
:name_files
set "files=%TEMP%\status-query-%RANDOM%%RANDOM%"
if exist "%files%.out" goto name_files
"%tool%" %query% >"%files%.out" 2>"%files%.err"
set "status=%ERRORLEVEL%"
set "line="
set "message="
set /p line=<"%files%.out"
set /p message=<"%files%.err"
del "%files%.out" "%files%.err" 2>nul
if not defined line set "line=users:0 maxusers:0"
if not "%line:~0,6%"=="users:" set "line=users:0 maxusers:0"
rem The exit status of a failed query is -1, for which "if errorlevel 1" is false.
if %status% NEQ 0 goto failed
echo %line% ok:1
exit /b 0

:failed
if not defined message set "message=status-query ended with exit status %status%"
rem Delayed, so that the message is printed as it is, whatever it holds.
setlocal EnableDelayedExpansion
echo !line! ok:0 error:!message!
exit /b 0
