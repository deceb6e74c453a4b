Sub main
  PBXCall.ConnectTo "201"
End Sub
