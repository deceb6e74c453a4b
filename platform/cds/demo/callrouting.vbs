' Default call routing of the demo installation (system default scope: every user without a routing
' script of his own runs it).
'
' The called user's phones ring for 20 seconds. A call that is answered, or whose caller hangs up,
' needs nothing more. When the user is busy, does not answer or cannot be reached, a user with
' voicemail recording switched on gets a voicemail: the caller hears the user's welcome message and
' may speak until the user's voicemail time-out, and the recording goes by mail to the user's
' voicemail address when one is set. Without voicemail the caller is disconnected with the reason.
'
' ScriptVersion: 1.0

Const RingSeconds = 20
Const DefaultRecordSeconds = 60

Sub main
  Dim result
  result = PBXCall.ConnectTo(PBXCall.CalledPartyNumber, RingSeconds)
  Select Case result
    Case PBXSuccess, PBXCallTermOriginatorDisconnected
      Exit Sub
  End Select
  PBXScript.OutputTrace "no connection to " & PBXCall.CalledPartyNumber & ", result " & result
  If PBXUser.VoicemailRecording Then
    TakeVoicemail
  Else
    ' A destination that rang out did not answer: the caller is told so, not a normal clearing.
    If result = PBXTimeout Then result = PBXCallTermNoAnswer
    PBXCall.Disconnect result
  End If
End Sub

Sub TakeVoicemail
  Dim welcome, seconds, address, caller
  welcome = PBXUser.VoicemailWelcomeMessage
  If welcome <> "" Then
    If PBXCall.PlayMessage(welcome) = PBXCallTermOriginatorDisconnected Then Exit Sub
  End If
  seconds = PBXUser.VoicemailRecordingTimeout
  If seconds <= 0 Then seconds = DefaultRecordSeconds
  PBXCall.RecordMessage seconds
  address = PBXUser.VoicemailEMailAddress
  If address <> "" And PBXCall.LastRecordedMessage <> "" Then
    caller = PBXCall.CallingPartyName
    If caller = "" Then caller = PBXCall.CallingPartyNumber
    PBXCall.SendEMail address, "Voicemail from " & caller, _
                      "You have a new voicemail from " & caller & " (" & PBXCall.CallingPartyNumber & ").", True
  End If
  PBXCall.Disconnect
End Sub
