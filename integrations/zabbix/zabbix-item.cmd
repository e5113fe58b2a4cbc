@echo off
rem The program behind the Zabbix agent's status.query keys on Windows: runs
rem status-query.exe beside it and prints what zabbix-item prints on Linux.
rem
rem   zabbix-item.cmd line   ADDRESS [PORT]
rem       the report line alone, users:N maxusers:M, zeros when the query failed;
rem   zabbix-item.cmd result ADDRESS [PORT]
rem       the report line, then ok:1, or ok:0 and error:<the tool's message>;
rem   zabbix-item.cmd discover HOST:PORT,HOST:PORT...
rem       the list as low-level discovery data, [{"{#HOST}":"HOST","{#PORT}":"PORT"},...]:
rem       a HOST alone is port 5121, blanks around an entry and empty entries are left
rem       out, and an entry given twice is one. A wrong entry gives a line saying so in
rem       place of the data.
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
if "%~1"=="discover" goto discover
>&2 echo usage: zabbix-item line^|result ADDRESS [PORT] ^| discover HOST:PORT,...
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

:discover
rem One entry at a time off the front of the list, split at commas alone, as on
rem Linux; names and IPv4 addresses only, so that nothing in the JSON needs
rem escaping, and a port from 1 to 65535 written in at most five digits.
set "rest=%~2"
set "json="
set "seen=,"
:next_entry
if not defined rest goto discovered
set "entry="
for /f "tokens=1* delims=," %%a in ("%rest%") do (
    set "entry=%%a"
    set "rest=%%b"
)
if not defined entry goto discovered
:trim_front
if "%entry:~0,1%"==" " set "entry=%entry:~1%" & goto trim_front
if "%entry:~0,1%"=="	" set "entry=%entry:~1%" & goto trim_front
:trim_back
if "%entry:~-1%"==" " set "entry=%entry:~0,-1%" & goto trim_back
if "%entry:~-1%"=="	" set "entry=%entry:~0,-1%" & goto trim_back
if not defined entry goto next_entry
set "host=%entry%"
set "port=5121"
if "%entry::=%"=="%entry%" goto check_entry
set "host="
set "port="
for /f "tokens=1* delims=:" %%a in ("%entry%") do (
    set "host=%%a"
    set "port=%%b"
)
rem Exactly one colon, with something on each side of it.
if not "%host%:%port%"=="%entry%" goto wrong_entry
:check_entry
if not defined host goto wrong_entry
if not defined port goto wrong_entry
for /f "delims=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789" %%x in ("%host:~0,1%") do goto wrong_entry
for /f "delims=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._" %%x in ("%host%") do goto wrong_entry
for /f "delims=0123456789" %%x in ("%port%") do goto wrong_entry
if not "%port:~0,5%"=="%port%" goto wrong_entry
rem Leading zeros off, since set /a reads them as octal.
:port_zeros
if "%port:~0,1%"=="0" if not "%port%"=="0" set "port=%port:~1%" & goto port_zeros
set /a "number=%port%"
if %number% LSS 1 goto wrong_entry
if %number% GTR 65535 goto wrong_entry
rem Once each, names compared as written, as on Linux.
for %%s in (%seen:,= %) do if "%%s"=="%host%:%number%" goto next_entry
set "seen=%seen%%host%:%number%,"
if defined json set "json=%json%,"
set "json=%json%{"{#HOST}":"%host%","{#PORT}":"%number%"}"
goto next_entry

:discovered
setlocal EnableDelayedExpansion
echo [!json!]
exit /b 0

:wrong_entry
setlocal EnableDelayedExpansion
echo not a server: '!entry!' (the list is host:port,host:port)
exit /b 0
